import { useRef } from 'react'
import { useFocusTrap } from '../hooks/useFocusTrap'

interface AboutDialogProps {
  onClose: () => void
}

export function AboutDialog({ onClose }: AboutDialogProps) {
  const box = useRef<HTMLDivElement>(null)
  useFocusTrap(box)
  return (
    <div
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose()
      }}
      style={{
        position: 'fixed',
        inset: 0,
        background: 'rgba(0, 0, 0, 0.5)',
        zIndex: 2000,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <div
        ref={box}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="About Quorvane"
        style={{
          background: 'var(--card)',
          border: '1px solid var(--border)',
          borderRadius: 12,
          padding: 24,
          width: '90%',
          maxWidth: 360,
          boxShadow: '0 8px 32px rgba(0, 0, 0, 0.4)',
        }}
      >
        <div style={{ fontSize: 15, fontWeight: 600, color: 'var(--text)', marginBottom: 12 }}>Quorvane</div>
        <div style={{ fontSize: 12, color: 'var(--text-dim)', lineHeight: 1.6, marginBottom: 16 }}>
          <strong style={{ color: 'var(--text)' }}>Server mode</strong>: Run a local OPC UA node store. Load device
          templates to inject simulated values.
          <br />
          <br />
          <strong style={{ color: 'var(--text)' }}>Client mode</strong>: Connect to an OPC UA server, monitor node
          values, and write to variables.
        </div>
        <button
          type="button"
          onClick={onClose}
          style={{
            width: '100%',
            padding: '7px 16px',
            borderRadius: 6,
            border: '1px solid var(--border)',
            background: 'var(--card)',
            color: 'var(--text-dim)',
            fontSize: 12,
            fontWeight: 500,
          }}
        >
          Close
        </button>
      </div>
    </div>
  )
}
