import { memo, useEffect, useRef, useState } from 'react'
import {
  DIRECTION_STYLES,
  LOG_VIEW_LIMIT,
  buildCsv,
  clipboardText,
  entryLine,
  exportFileName,
  formatClockTime,
  matchingEntries,
} from '../log'
import { savedFileName } from '../ipc'
import { MONO_FONT } from '../theme'
import type { Direction, LogEntry } from '../types'

interface CommunicationLogProps {
  entries: LogEntry[]
  onExport?: (fileName: string) => void
}

const FILTERS: ReadonlyArray<{ label: string; direction: Direction | null }> = [
  { label: 'All', direction: null },
  { label: 'TX', direction: 'tx' },
  { label: 'RX', direction: 'rx' },
  { label: 'Info', direction: 'info' },
]

const emptyStyle = {
  textAlign: 'center',
  color: 'var(--text-muted)',
  fontSize: 11,
  padding: '24px 12px',
} as const

const menuItemStyle = {
  display: 'block',
  width: '100%',
  padding: '7px 12px',
  border: 'none',
  background: 'none',
  color: 'var(--text)',
  fontSize: 11,
  textAlign: 'left',
} as const

/** Starts the download and answers the name of the file it was saved under. */
function downloadText(text: string, fileName: string, type: string): Promise<string> {
  const url = URL.createObjectURL(new Blob([text], { type }))
  const saved = savedFileName(url, fileName)
  const link = document.createElement('a')
  link.href = url
  link.download = fileName
  link.style.display = 'none'
  document.body.appendChild(link)
  link.click()
  link.remove()
  setTimeout(() => URL.revokeObjectURL(url), 0)
  return saved
}

export const CommunicationLog = memo(function CommunicationLog({ entries, onExport }: CommunicationLogProps) {
  const [filter, setFilter] = useState<Direction | null>(null)
  const [menuOpen, setMenuOpen] = useState(false)
  const [copiedLine, setCopiedLine] = useState<number | null>(null)
  const [note, setNote] = useState<string | null>(null)
  const bodyRef = useRef<HTMLDivElement>(null)
  const exportRef = useRef<HTMLDivElement>(null)
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const noteTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)

  const matching = matchingEntries(entries, filter)
  const hidden = Math.max(0, matching.length - LOG_VIEW_LIMIT)
  const shown = hidden > 0 ? matching.slice(hidden) : matching

  useEffect(() => {
    const body = bodyRef.current
    body?.scrollTo?.({ top: body.scrollHeight, behavior: 'smooth' })
  }, [matching.length])

  useEffect(() => {
    if (!menuOpen) return
    const closeOutside = (event: MouseEvent) => {
      if (!exportRef.current?.contains(event.target as Node)) setMenuOpen(false)
    }
    document.addEventListener('mousedown', closeOutside)
    return () => document.removeEventListener('mousedown', closeOutside)
  }, [menuOpen])

  useEffect(
    () => () => {
      clearTimeout(copiedTimer.current)
      clearTimeout(noteTimer.current)
    },
    [],
  )

  const showNote = (text: string, ms: number) => {
    clearTimeout(noteTimer.current)
    setNote(text)
    noteTimer.current = setTimeout(() => setNote(null), ms)
  }

  const copyLine = (entry: LogEntry, position: number) => {
    const clipboard = navigator.clipboard
    if (!clipboard) return
    clipboard.writeText(entryLine(entry)).then(
      () => {
        clearTimeout(copiedTimer.current)
        setCopiedLine(position)
        copiedTimer.current = setTimeout(() => setCopiedLine(null), 800)
      },
      () => {},
    )
  }

  const copyAll = () => {
    navigator.clipboard?.writeText(clipboardText(matching)).catch(() => {})
    showNote('Copied to clipboard', 1500)
    setMenuOpen(false)
  }

  const exportCsv = () => {
    // The note and the log name the file as saved, which is numbered when the name was taken.
    downloadText(buildCsv(matching), exportFileName(new Date()), 'text/csv').then(
      (fileName) => {
        showNote(`Saved: ~/Downloads/${fileName}`, 3000)
        onExport?.(fileName)
      },
      (reason: unknown) => showNote(`Export failed: ${String(reason)}`, 3000),
    )
    setMenuOpen(false)
  }

  return (
    <div style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'space-between',
          padding: '4px 12px',
          borderTop: '1px solid var(--border)',
          borderBottom: '1px solid var(--border)',
          background: 'var(--card)',
          flexShrink: 0,
        }}
      >
        <span
          style={{
            fontSize: 10,
            fontWeight: 600,
            textTransform: 'uppercase',
            letterSpacing: '0.05em',
            color: 'var(--text-muted)',
          }}
        >
          Communication Log
        </span>
        <div style={{ display: 'flex', gap: 4 }}>
          {FILTERS.map(({ label, direction }) => {
            const active = filter === direction
            return (
              <button
                key={label}
                type="button"
                aria-pressed={active}
                onClick={() => setFilter(direction)}
                style={{
                  padding: '1px 6px',
                  borderRadius: 3,
                  fontSize: 9,
                  fontWeight: 500,
                  border: `1px solid ${active ? 'var(--accent)' : 'var(--border)'}`,
                  background: active ? 'var(--accent)' : 'none',
                  color: active ? '#fff' : 'var(--text-dim)',
                }}
              >
                {label}
              </button>
            )
          })}
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          {note !== null && <span style={{ fontSize: 10, color: 'var(--accent)' }}>{note}</span>}
          {entries.length > 0 && (
            <div ref={exportRef} style={{ position: 'relative' }}>
              <button
                type="button"
                onClick={() => setMenuOpen(!menuOpen)}
                aria-expanded={menuOpen}
                style={{
                  padding: '2px 8px',
                  borderRadius: 4,
                  border: '1px solid var(--border)',
                  background: 'var(--card)',
                  color: 'var(--text-dim)',
                  fontSize: 10,
                  fontWeight: 500,
                }}
              >
                Export
              </button>
              {menuOpen && (
                <div
                  role="menu"
                  style={{
                    position: 'absolute',
                    right: 0,
                    top: '100%',
                    marginTop: 4,
                    minWidth: 160,
                    background: 'var(--card)',
                    border: '1px solid var(--border)',
                    borderRadius: 6,
                    boxShadow: 'var(--shadow)',
                    zIndex: 500,
                    overflow: 'hidden',
                  }}
                >
                  <button
                    type="button"
                    role="menuitem"
                    className="qv-menu-item"
                    onClick={copyAll}
                    style={menuItemStyle}
                  >
                    Copy All to Clipboard
                  </button>
                  <div style={{ height: 1, background: 'var(--border)' }} />
                  <button
                    type="button"
                    role="menuitem"
                    className="qv-menu-item"
                    onClick={exportCsv}
                    style={menuItemStyle}
                  >
                    Export to CSV
                  </button>
                </div>
              )}
            </div>
          )}
        </div>
      </div>
      <div
        ref={bodyRef}
        data-testid="log-body"
        style={{ flex: 1, overflowY: 'auto', background: 'var(--bg)', fontFamily: MONO_FONT, fontSize: 11 }}
      >
        {entries.length === 0 ? (
          <div style={emptyStyle}>Communication log will appear here</div>
        ) : matching.length === 0 ? (
          <div style={emptyStyle}>No matching entries</div>
        ) : (
          <>
            {hidden > 0 && (
              <div
                style={{
                  fontSize: 10,
                  color: 'var(--text-muted)',
                  textAlign: 'center',
                  padding: '4px 12px',
                  borderBottom: '1px solid var(--border)',
                }}
              >
                {hidden} older entries hidden
              </div>
            )}
            {shown.map((entry, position) => {
              const style = DIRECTION_STYLES[entry.direction]
              return (
                <div
                  key={position}
                  className="qv-log-line"
                  data-testid="log-line"
                  title="Click to copy"
                  onClick={() => copyLine(entry, position)}
                  style={{
                    display: 'flex',
                    alignItems: 'baseline',
                    gap: 8,
                    padding: '2px 12px',
                    borderBottom: '1px solid var(--border)',
                    cursor: 'pointer',
                  }}
                >
                  <span style={{ color: 'var(--text-muted)', flexShrink: 0 }}>{formatClockTime(entry.timestamp)}</span>
                  <span
                    style={{
                      color: style?.color,
                      fontSize: 10,
                      fontWeight: 600,
                      width: 18,
                      textAlign: 'center',
                      flexShrink: 0,
                    }}
                  >
                    {style?.label ?? entry.direction}
                  </span>
                  <span style={{ color: 'var(--text)', flex: 1, minWidth: 0 }}>{entry.message}</span>
                  <span style={{ fontSize: 9, color: 'var(--accent)', flexShrink: 0 }}>
                    {copiedLine === position ? 'Copied' : ''}
                  </span>
                </div>
              )
            })}
          </>
        )}
      </div>
    </div>
  )
})
