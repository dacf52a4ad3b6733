import { memo, type ReactNode } from 'react'
import { usePressGuard } from '../hooks/usePressGuard'
import { DEVICE_TEMPLATES, findTemplate } from '../templates'
import type { Mode } from '../types'
import { ConnectionForm, type FieldDef, type FieldValue } from './ConnectionForm'
import { fieldCaptionStyle, inputStyle, sectionCaptionStyle } from './styles'

export const CLIENT_FIELDS: FieldDef[] = [
  { name: 'endpointUrl', label: 'Endpoint URL', type: 'text', default: 'opc.tcp://localhost:4840' },
  { name: 'username', label: 'Username', type: 'text' },
  { name: 'password', label: 'Password', type: 'password' },
]

export interface SidePanelProps {
  mode: Mode
  /** The port the running server listens on, as its start answered. */
  listeningPort: number
  /** The port field's text, kept as typed so that an emptied field stays empty. */
  portText: string
  serverRunning: boolean
  selectedTemplate: string
  simulating: boolean
  clientConnected: boolean
  connecting: boolean
  tagCount: number
  onMode: (mode: Mode) => void
  onPort: (text: string) => void
  onToggleServer: () => void
  onTemplate: (id: string) => void
  onToggleSimulation: () => void
  onConnect: (values: Record<string, FieldValue>) => void
  onDisconnect: () => void
  onCancelConnect: () => void
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section>
      <div style={sectionCaptionStyle}>{title}</div>
      {children}
    </section>
  )
}

function outlineButton(color: string, disabled = false) {
  return {
    width: '100%',
    padding: '5px 0',
    borderRadius: 6,
    background: 'transparent',
    fontSize: 11,
    fontWeight: 600,
    border: `1px solid ${color}`,
    color,
    opacity: disabled ? 0.4 : 1,
    cursor: disabled ? 'not-allowed' : 'pointer',
  } as const
}

function ModeSwitch({ mode, onMode }: { mode: Mode; onMode: (mode: Mode) => void }) {
  const choices: ReadonlyArray<{ mode: Mode; label: string }> = [
    { mode: 'server', label: 'Server' },
    { mode: 'client', label: 'Client' },
  ]
  return (
    <div style={{ display: 'flex', borderRadius: 6, overflow: 'hidden' }}>
      {choices.map((choice) => {
        const active = choice.mode === mode
        return (
          <button
            key={choice.mode}
            type="button"
            aria-pressed={active}
            onClick={() => onMode(choice.mode)}
            style={{
              flex: 1,
              padding: '5px 0',
              fontSize: 11,
              fontWeight: 600,
              borderRadius: 4,
              border: `1px solid ${active ? 'var(--accent)' : 'var(--border)'}`,
              background: active ? 'var(--accent)' : 'transparent',
              color: active ? '#fff' : 'var(--text-muted)',
            }}
          >
            {choice.label}
          </button>
        )
      })}
    </div>
  )
}

const infoStyle = { fontSize: 11, color: 'var(--text-dim)', lineHeight: 1.6 } as const

export const SidePanel = memo(function SidePanel(props: SidePanelProps) {
  const template = findTemplate(props.selectedTemplate)
  const serverActs = usePressGuard()
  const simulationActs = usePressGuard()
  return (
    <>
      <Section title="Mode">
        <ModeSwitch mode={props.mode} onMode={props.onMode} />
      </Section>
      {props.mode === 'server' ? (
        <>
          <Section title="Server">
            <label htmlFor="qv-port" style={fieldCaptionStyle}>
              Port
            </label>
            <input
              id="qv-port"
              type="number"
              value={props.portText}
              disabled={props.serverRunning}
              onChange={(event) => props.onPort(event.target.value)}
              style={inputStyle}
            />
            <button
              type="button"
              onClick={(event) => serverActs(event) && props.onToggleServer()}
              style={{ ...outlineButton(props.serverRunning ? 'var(--danger)' : 'var(--success)'), marginTop: 8 }}
            >
              {props.serverRunning ? 'Stop Server' : 'Start Server'}
            </button>
          </Section>
          <Section title="Device Template">
            <select
              aria-label="Device template"
              value={props.selectedTemplate}
              onChange={(event) => props.onTemplate(event.target.value)}
              style={{ ...inputStyle, marginBottom: 8 }}
            >
              <option value="">Select template…</option>
              {Object.values(DEVICE_TEMPLATES).map((entry) => (
                <option key={entry.id} value={entry.id}>
                  {entry.name}
                </option>
              ))}
            </select>
            {template && (
              <div style={{ fontSize: 10, color: 'var(--text-dim)', lineHeight: 1.4, marginBottom: 8 }}>
                {template.description}
                <br />
                {template.registers.length} points
              </div>
            )}
            <button
              type="button"
              disabled={!template}
              onClick={(event) => simulationActs(event) && props.onToggleSimulation()}
              style={outlineButton(props.simulating ? 'var(--warn)' : 'var(--success)', !template)}
            >
              {props.simulating ? 'Stop Simulation' : 'Start Simulation'}
            </button>
          </Section>
          {props.serverRunning && (
            <Section title="Server Info">
              <div style={infoStyle}>
                OPC UA server active on port {props.listeningPort}.
                <br />
                {props.simulating
                  ? `Template injecting ${template?.registers.length ?? 0} values.`
                  : 'No template loaded.'}
                <br />
                <span style={{ color: 'var(--text-muted)' }}>Tap any row to write a value.</span>
              </div>
            </Section>
          )}
        </>
      ) : (
        <>
          <Section title="Connection">
            <ConnectionForm
              fields={CLIENT_FIELDS}
              connected={props.clientConnected}
              connecting={props.connecting}
              onConnect={props.onConnect}
              onDisconnect={props.onDisconnect}
              onCancel={props.onCancelConnect}
            />
          </Section>
          {props.clientConnected && (
            <Section title="Server Info">
              <div style={infoStyle}>
                Connected and polling {props.tagCount} nodes.
                <br />
                <span style={{ color: 'var(--text-muted)' }}>Tap any row to write a value.</span>
              </div>
            </Section>
          )}
        </>
      )}
    </>
  )
})
