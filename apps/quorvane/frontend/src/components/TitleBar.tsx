import { memo, type MouseEvent } from 'react'
import { startWindowDrag } from '../ipc'

interface TitleBarProps {
  title: string
  onInfo: () => void
}

// Controls inside the bar keep their own clicks; only the bar's bare surface moves the window.
const CONTROLS = 'button, input, select, textarea, a, .qv-no-drag'

/** Whether a mouse-down in the title bar should start moving the window. */
export function startsWindowDrag(event: Pick<MouseEvent, 'button' | 'target'>): boolean {
  if (event.button !== 0) return false
  const target = event.target
  return target instanceof Element && target.closest(CONTROLS) === null
}

export const TitleBar = memo(function TitleBar({ title, onInfo }: TitleBarProps) {
  return (
    <div
      className="qv-drag-region"
      data-drag-region=""
      onMouseDown={(event) => {
        if (startsWindowDrag(event)) startWindowDrag()
      }}
      style={{
        height: 42,
        width: '100%',
        flexShrink: 0,
        background: 'var(--bg)',
        borderBottom: '1px solid var(--border)',
        padding: '0 16px',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'space-between',
      }}
    >
      <span style={{ fontSize: 13, fontWeight: 600, color: 'var(--text)' }}>{title}</span>
      <div className="qv-no-drag" style={{ display: 'flex', gap: 8 }}>
        <button
          type="button"
          aria-label="Info"
          onClick={onInfo}
          style={{
            width: 28,
            height: 28,
            fontSize: 13,
            fontWeight: 600,
            color: 'var(--text-muted)',
            border: '1px solid var(--border)',
            borderRadius: 6,
            background: 'var(--card)',
          }}
        >
          i
        </button>
      </div>
    </div>
  )
})
