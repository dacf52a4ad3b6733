import { useRef, useState } from 'react'
import { useFocusTrap } from '../hooks/useFocusTrap'
import { MONO_FONT } from '../theme'
import { WRITE_TYPES, hasWriteValue } from '../values'

interface WriteValueDialogProps {
  address: string
  currentValue?: string
  currentDataType?: string
  /** The write of this dialog is under way: Write takes no second press. */
  busy?: boolean
  onSubmit: (text: string, type: string) => void
  onCancel: () => void
}

const captionStyle = {
  display: 'block',
  fontSize: 11,
  color: 'var(--text-muted)',
  textTransform: 'uppercase',
  letterSpacing: '0.04em',
  marginBottom: 4,
} as const

const fieldStyle = {
  width: '100%',
  // backgroundColor, not background: the select's chevron is a background image.
  backgroundColor: 'var(--input-bg)',
  border: '1px solid var(--border)',
  borderRadius: 6,
  padding: '6px 10px',
  color: 'var(--text)',
} as const

export function WriteValueDialog({
  address,
  currentValue,
  currentDataType,
  busy = false,
  onSubmit,
  onCancel,
}: WriteValueDialogProps) {
  const [text, setText] = useState(currentValue ?? '')
  const [type, setType] = useState(currentDataType ?? 'float64')
  const box = useRef<HTMLFormElement>(null)
  useFocusTrap(box)
  const isBool = type === 'bool'
  const chosen = hasWriteValue(text, type)
  const canWrite = !busy && chosen

  return (
    <div
      onClick={(event) => {
        if (event.target === event.currentTarget) onCancel()
      }}
      style={{
        position: 'fixed',
        inset: 0,
        background: 'rgba(0, 0, 0, 0.5)',
        zIndex: 1000,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <form
        ref={box}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="Write value"
        onSubmit={(event) => {
          event.preventDefault()
          if (canWrite) onSubmit(text, type)
        }}
        style={{
          background: 'var(--card)',
          border: '1px solid var(--border)',
          borderRadius: 10,
          width: 300,
          padding: 20,
        }}
      >
        <div
          style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 8, marginBottom: 16 }}
        >
          <span style={{ fontSize: 13, fontWeight: 600, color: 'var(--text)', whiteSpace: 'nowrap', flexShrink: 0 }}>
            Write Value
          </span>
          {address !== '' && (
            <span
              data-testid="write-address"
              title={address}
              style={{
                minWidth: 0,
                overflow: 'hidden',
                textOverflow: 'ellipsis',
                whiteSpace: 'nowrap',
                fontFamily: MONO_FONT,
                fontSize: 11,
                color: 'var(--accent)',
                background: 'var(--hover-overlay)',
                padding: '2px 6px',
                borderRadius: 3,
              }}
            >
              {address}
            </span>
          )}
        </div>
        <div style={{ marginBottom: 12 }}>
          <label style={captionStyle} htmlFor="qv-write-type">
            Type
          </label>
          <select
            id="qv-write-type"
            value={type}
            onChange={(event) => setType(event.target.value)}
            style={{ ...fieldStyle, fontSize: 13, cursor: 'default' }}
          >
            {WRITE_TYPES.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
        </div>
        <div style={{ marginBottom: 20 }}>
          <label style={captionStyle} htmlFor="qv-write-value">
            Value
          </label>
          {isBool ? (
            <div style={{ display: 'flex', gap: 6 }}>
              {(['false', 'true'] as const).map((choice) => {
                const active = text === choice
                return (
                  <button
                    key={choice}
                    type="button"
                    aria-pressed={active}
                    onClick={() => setText(choice)}
                    style={{
                      flex: 1,
                      padding: '6px 10px',
                      borderRadius: 6,
                      fontSize: 12,
                      border: `1px solid ${active ? 'var(--accent)' : 'var(--border)'}`,
                      background: active ? 'var(--accent)' : 'var(--input-bg)',
                      color: active ? '#fff' : 'var(--text)',
                      fontWeight: active ? 600 : 400,
                    }}
                  >
                    {choice === 'true' ? 'True' : 'False'}
                  </button>
                )
              })}
            </div>
          ) : (
            <input
              id="qv-write-value"
              autoFocus
              value={text}
              onChange={(event) => setText(event.target.value)}
              placeholder={currentValue ? `Current: ${currentValue}` : 'Enter value'}
              style={{ ...fieldStyle, fontSize: 12, fontFamily: MONO_FONT }}
            />
          )}
        </div>
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button
            type="button"
            onClick={onCancel}
            style={{
              background: 'transparent',
              border: '1px solid var(--border)',
              color: 'var(--text-muted)',
              padding: '6px 14px',
              borderRadius: 6,
              fontSize: 12,
            }}
          >
            Cancel
          </button>
          <button
            type="submit"
            disabled={!canWrite}
            style={{
              border: '1px solid var(--accent)',
              background: 'var(--accent)',
              color: '#fff',
              padding: '6px 16px',
              borderRadius: 6,
              fontSize: 12,
              fontWeight: 600,
              opacity: chosen ? 1 : 0.4,
            }}
          >
            Write
          </button>
        </div>
      </form>
    </div>
  )
}
