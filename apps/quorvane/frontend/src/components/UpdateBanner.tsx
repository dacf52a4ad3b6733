import { memo } from 'react'

// The banner is dark in both colour sets, so its texts take fixed light colours rather than
// the set's own, which are dark in the light set.
const BANNER_TEXT = '#e4e4e7'
const BANNER_TEXT_MUTED = '#a1a1aa'

interface UpdateBannerProps {
  version: string
  progress: string | null
  onUpdate: () => void
  onLater: () => void
}

export const UpdateBanner = memo(function UpdateBanner({ version, progress, onUpdate, onLater }: UpdateBannerProps) {
  const busy = progress !== null
  return (
    <div
      role="status"
      aria-live="polite"
      style={{
        padding: '8px 12px',
        background: '#1a1a2e',
        color: BANNER_TEXT,
        borderBottom: '1px solid var(--border)',
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        fontSize: 12,
        flexShrink: 0,
      }}
    >
      <span style={{ flex: 1 }}>Update available: v{version}</span>
      <button
        type="button"
        onClick={onUpdate}
        disabled={busy}
        style={{
          padding: '4px 12px',
          borderRadius: 4,
          border: 'none',
          background: 'var(--accent)',
          color: '#fff',
          fontSize: 11,
          fontWeight: 600,
          opacity: busy ? 0.6 : 1,
          cursor: busy ? 'default' : 'pointer',
        }}
      >
        {progress ?? 'Update'}
      </button>
      <button
        type="button"
        onClick={onLater}
        style={{
          padding: '4px 8px',
          borderRadius: 4,
          border: '1px solid var(--border)',
          background: 'transparent',
          color: BANNER_TEXT_MUTED,
          fontSize: 11,
        }}
      >
        Later
      </button>
    </div>
  )
})
