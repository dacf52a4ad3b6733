import { MONO_FONT } from '../theme'

interface StatusBarProps {
  connected: boolean
  latency: number
  pollCount: number
}

export function StatusBar({ connected, latency, pollCount }: StatusBarProps) {
  return (
    <div
      data-testid="status-bar"
      style={{
        height: 24,
        flexShrink: 0,
        borderTop: '1px solid var(--border)',
        padding: '0 16px',
        background: 'var(--card)',
        fontSize: 11,
        color: 'var(--text-muted)',
        fontFamily: MONO_FONT,
        display: 'flex',
        alignItems: 'center',
        gap: 16,
      }}
    >
      <span style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
        <span
          style={{
            width: 6,
            height: 6,
            borderRadius: '50%',
            background: connected ? 'var(--success)' : 'var(--text-muted)',
            boxShadow: connected ? '0 0 6px var(--success)' : 'none',
          }}
        />
        {connected ? 'Connected' : 'Disconnected'}
      </span>
      {connected && <span>{latency}ms</span>}
      {connected && <span>{pollCount} polls</span>}
    </div>
  )
}
