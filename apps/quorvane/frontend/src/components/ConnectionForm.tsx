import { useState } from 'react'
import { usePressGuard } from '../hooks/usePressGuard'
import { MONO_FONT } from '../theme'
import { fieldCaptionStyle, inputStyle } from './styles'

export type FieldValue = string | number

export interface FieldDef {
  name: string
  label: string
  type: 'text' | 'password' | 'number' | 'select'
  default?: FieldValue
  placeholder?: string
  options?: ReadonlyArray<{ value: string; label: string }>
}

interface ConnectionFormProps {
  fields: FieldDef[]
  connected: boolean
  connecting: boolean
  onConnect: (values: Record<string, FieldValue>) => void
  onDisconnect: () => void
  onCancel: () => void
}

function initialValues(fields: FieldDef[]): Record<string, FieldValue> {
  const values: Record<string, FieldValue> = {}
  for (const field of fields) values[field.name] = field.default ?? (field.type === 'number' ? 0 : '')
  return values
}

const footerButton = {
  padding: '5px 0',
  borderRadius: 6,
  fontSize: 11,
  fontWeight: 600,
} as const

export function ConnectionForm({
  fields,
  connected,
  connecting,
  onConnect,
  onDisconnect,
  onCancel,
}: ConnectionFormProps) {
  const [values, setValues] = useState(() => initialValues(fields))
  // Connect, ✕ and Disconnect take turns under the pointer.
  const acts = usePressGuard()

  const setValue = (name: string, value: FieldValue) => setValues((previous) => ({ ...previous, [name]: value }))

  return (
    <form
      onSubmit={(event) => {
        event.preventDefault()
        onConnect(values)
      }}
      style={{ display: 'flex', flexDirection: 'column', gap: 12 }}
    >
      {fields.map((field) => {
        const id = `qv-field-${field.name}`
        return (
          <div key={field.name}>
            <label htmlFor={id} style={fieldCaptionStyle}>
              {field.label}
            </label>
            {field.type === 'select' ? (
              <select
                id={id}
                value={String(values[field.name])}
                disabled={connected}
                onChange={(event) => setValue(field.name, event.target.value)}
                style={inputStyle}
              >
                {field.options?.map((option) => (
                  <option key={option.value} value={option.value}>
                    {option.label}
                  </option>
                ))}
              </select>
            ) : (
              <input
                id={id}
                type={field.type}
                value={values[field.name]}
                placeholder={field.placeholder}
                disabled={connected}
                onChange={(event) =>
                  setValue(field.name, field.type === 'number' ? Number(event.target.value) : event.target.value)
                }
                style={field.type === 'number' ? { ...inputStyle, fontFamily: MONO_FONT } : inputStyle}
              />
            )}
          </div>
        )
      })}
      <div style={{ height: 1, background: 'var(--border)', margin: '4px 0' }} />
      {connected ? (
        <button
          type="button"
          onClick={(event) => acts(event) && onDisconnect()}
          style={{
            ...footerButton,
            width: '100%',
            background: 'transparent',
            border: '1px solid var(--danger)',
            color: 'var(--danger)',
          }}
        >
          Disconnect
        </button>
      ) : connecting ? (
        <div style={{ display: 'grid', gridTemplateColumns: '4fr 1fr', gap: 6 }}>
          <button
            type="button"
            disabled
            style={{
              ...footerButton,
              background: 'var(--accent)',
              border: '1px solid var(--accent)',
              color: '#fff',
              opacity: 0.6,
            }}
          >
            Connecting…
          </button>
          <button
            type="button"
            aria-label="Cancel connection"
            onClick={(event) => acts(event) && onCancel()}
            style={{
              ...footerButton,
              fontWeight: 400,
              background: 'transparent',
              border: '1px solid var(--border)',
              color: 'var(--text-dim)',
              fontSize: 13,
            }}
          >
            ✕
          </button>
        </div>
      ) : (
        <button
          type="submit"
          onClick={acts}
          style={{
            ...footerButton,
            width: '100%',
            background: 'var(--accent)',
            border: '1px solid var(--accent)',
            color: '#fff',
          }}
        >
          Connect
        </button>
      )}
    </form>
  )
}
