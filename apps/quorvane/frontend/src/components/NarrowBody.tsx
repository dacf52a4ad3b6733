import type { MobileTab } from '../hooks/useLayout'
import type { Mode } from '../types'
import type { BodyPanes } from './BodyPanes'

export interface NarrowBodyProps extends BodyPanes {
  mode: Mode
  tab: MobileTab
  onTab: (tab: MobileTab) => void
}

/** The narrow layout: one of side panel, table or log at a time, chosen by a tab bar at the bottom. */
export function NarrowBody({ mode, tab, onTab, sidePanel, table, log, statusBar }: NarrowBodyProps) {
  const tabs = [
    ['connect', mode === 'server' ? 'Server' : 'Connect'],
    ['data', 'Data'],
    ['log', 'Log'],
  ] as const
  return (
    <div style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
      <div
        style={{
          flex: 1,
          minHeight: 0,
          overflow: 'auto',
          padding: 16,
          display: 'flex',
          flexDirection: 'column',
          gap: tab === 'connect' ? 16 : undefined,
        }}
      >
        {tab === 'connect' && sidePanel}
        {tab === 'data' && table}
        {tab === 'log' && log}
      </div>
      <nav
        style={{
          display: 'flex',
          borderTop: '1px solid var(--border)',
          background: 'var(--card)',
          paddingBottom: 'env(safe-area-inset-bottom, 0px)',
          flexShrink: 0,
        }}
      >
        {tabs.map(([name, label]) => {
          const active = tab === name
          return (
            <button
              key={name}
              type="button"
              aria-pressed={active}
              onClick={() => onTab(name)}
              style={{
                flex: 1,
                fontSize: 11,
                fontWeight: 600,
                padding: '10px 0 8px',
                background: 'none',
                color: active ? 'var(--accent)' : 'var(--text-muted)',
                borderTop: `2px solid ${active ? 'var(--accent)' : 'transparent'}`,
              }}
            >
              {label}
            </button>
          )
        })}
      </nav>
      {statusBar}
    </div>
  )
}
