import { useCallback, useEffect, useRef, useState } from 'react'
import { AboutDialog } from './components/AboutDialog'
import { CommunicationLog } from './components/CommunicationLog'
import type { FieldValue } from './components/ConnectionForm'
import { NodeTable, type Column } from './components/NodeTable'
import { SidePanel } from './components/SidePanel'
import { StatusBar } from './components/StatusBar'
import { TitleBar } from './components/TitleBar'
import { UpdateBanner } from './components/UpdateBanner'
import { WriteValueDialog } from './components/WriteValueDialog'
import { errorText, invoke } from './ipc'
import { findTemplate } from './templates'
import type {
  Direction,
  LogEntry,
  Mode,
  NodeRow,
  OpcUaConfig,
  OpcUaNode,
  OpcUaValue,
  ServerNode,
  WriteTarget,
} from './types'
import { checkForUpdate, createProgressTracker, restartApp } from './updater'
import {
  NOT_READ,
  buildRows,
  convertWriteValue,
  dialogTypeOf,
  tagsInUse as tagListInUse,
  valueText,
  writeTargetOf,
} from './values'

export const SERVER_POLL_MS = 500
export const CLIENT_POLL_MS = 1000
export const SIM_INTERVAL_MS = 1000
export const NARROW_WIDTH = 768
export const SIDEBAR_MIN = 180
export const SIDEBAR_MAX = 400
export const TABLE_MIN = 80

export const NODE_COLUMNS: Column<NodeRow>[] = [
  { key: 'nodeId', label: 'Node ID', width: 200 },
  { key: 'browseName', label: 'Browse Name', width: 120 },
  { key: 'dataType', label: 'Data Type', width: 100 },
  { key: 'value', label: 'Value' },
]

type MobileTab = 'connect' | 'data' | 'log'
type Splitter = 'left' | 'table'

interface UpdateOffer {
  version: string
  install: () => Promise<void>
}

interface DragStart {
  x: number
  y: number
  sidebarWidth: number
  tableHeight: number
}

const ignore = () => {}

function isNarrowWindow(): boolean {
  return window.innerWidth < NARROW_WIDTH
}

export function App() {
  const [mode, setMode] = useState<Mode>('server')
  const [sidebarWidth, setSidebarWidth] = useState(260)
  const [tableHeight, setTableHeight] = useState(300)
  const [dragging, setDragging] = useState<Splitter | null>(null)
  const dragStart = useRef<DragStart>({ x: 0, y: 0, sidebarWidth: 0, tableHeight: 0 })
  const [mobileTab, setMobileTab] = useState<MobileTab>('connect')
  const [isNarrow, setIsNarrow] = useState(isNarrowWindow)
  const [logEntries, setLogEntries] = useState<LogEntry[]>([])
  const [serverRunning, setServerRunning] = useState(false)
  const [port, setPort] = useState(4840)
  const [serverNodes, setServerNodes] = useState<ServerNode[]>([])
  const [clientValues, setClientValues] = useState<OpcUaValue[]>([])
  const [clientConnected, setClientConnected] = useState(false)
  const [connecting, setConnecting] = useState(false)
  const [browsedNodes, setBrowsedNodes] = useState<OpcUaNode[]>([])
  const clientTimer = useRef<ReturnType<typeof setInterval> | undefined>(undefined)
  const [selectedTemplate, setSelectedTemplate] = useState('')
  const [simulating, setSimulating] = useState(false)
  const [writeTarget, setWriteTarget] = useState<WriteTarget | null>(null)
  const [aboutOpen, setAboutOpen] = useState(false)
  const [updateOffer, setUpdateOffer] = useState<UpdateOffer | null>(null)
  const [updateProgress, setUpdateProgress] = useState<string | null>(null)

  const tags = tagListInUse(browsedNodes)

  const addLog = useCallback((direction: Direction, message: string) => {
    setLogEntries((previous) => [...previous, { timestamp: Date.now(), direction, message }])
  }, [])

  // Update check, once at start; no answer, or a failure, shows nothing.
  useEffect(() => {
    let live = true
    checkForUpdate()
      .then((update) => {
        if (!update || !live) return
        setUpdateOffer({
          version: update.version,
          install: async () => {
            setUpdateProgress('Downloading...')
            await update.downloadAndInstall(createProgressTracker(setUpdateProgress))
            setUpdateProgress(null)
            setUpdateOffer(null)
            await restartApp()
          },
        })
      })
      .catch(ignore)
    return () => {
      live = false
    }
  }, [])

  useEffect(() => {
    const onResize = () => setIsNarrow(isNarrowWindow())
    window.addEventListener('resize', onResize)
    return () => window.removeEventListener('resize', onResize)
  }, [])

  // Server polling: first read one interval after the start, not at once.
  useEffect(() => {
    if (!serverRunning) {
      setServerNodes((previous) => (previous.length === 0 ? previous : []))
      return
    }
    let live = true
    const timer = setInterval(() => {
      invoke<ServerNode[]>('server_read_nodes', {})
        .then((nodes) => {
          if (live && Array.isArray(nodes)) setServerNodes(nodes)
        })
        .catch(ignore)
    }, SERVER_POLL_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [serverRunning])

  // Client polling, restarted with the tag list of the moment whenever the
  // connection or the browsed list changes. Answers of a stopped timer are
  // dropped so that values never pair with another list's tags.
  useEffect(() => {
    clearInterval(clientTimer.current)
    clientTimer.current = undefined
    if (!clientConnected) {
      setClientValues((previous) => (previous.length === 0 ? previous : []))
      setBrowsedNodes((previous) => (previous.length === 0 ? previous : []))
      return
    }
    let live = true
    const pollTags = tagListInUse(browsedNodes)
    const read = () => {
      invoke<OpcUaValue[]>('read_tags', { tags: pollTags })
        .then((values) => {
          if (live && Array.isArray(values)) setClientValues(values)
        })
        .catch((error) => addLog('error', errorText(error)))
    }
    read()
    const timer = setInterval(read, CLIENT_POLL_MS)
    clientTimer.current = timer
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [clientConnected, browsedNodes, addLog])

  // Splitter drags follow the pointer anywhere in the window.
  useEffect(() => {
    if (dragging === null) return
    const onMove = (event: MouseEvent) => {
      const start = dragStart.current
      if (dragging === 'left') {
        const width = start.sidebarWidth + (event.clientX - start.x)
        setSidebarWidth(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, width)))
      } else {
        setTableHeight(Math.max(TABLE_MIN, start.tableHeight + (event.clientY - start.y)))
      }
    }
    const onUp = () => setDragging(null)
    window.addEventListener('mousemove', onMove)
    window.addEventListener('mouseup', onUp)
    return () => {
      window.removeEventListener('mousemove', onMove)
      window.removeEventListener('mouseup', onUp)
    }
  }, [dragging])

  const startDrag = (splitter: Splitter) => (event: React.MouseEvent) => {
    event.preventDefault()
    dragStart.current = { x: event.clientX, y: event.clientY, sidebarWidth, tableHeight }
    setDragging(splitter)
  }

  const toggleServer = async () => {
    if (serverRunning) {
      await invoke('server_stop', {}).catch(ignore)
      if (simulating) {
        await invoke('sim_stop', {}).catch(ignore)
        setSimulating(false)
      }
      setServerRunning(false)
      addLog('info', 'Server stopped')
      return
    }
    try {
      const url = await invoke<string>('server_start', { port })
      setServerRunning(true)
      addLog('info', `Server started: ${url}`)
    } catch (error) {
      addLog('error', `Server start failed: ${errorText(error)}`)
    }
  }

  const toggleSimulation = async () => {
    if (simulating) {
      await invoke('sim_stop', {})
      setSimulating(false)
      addLog('info', 'Simulation stopped')
      return
    }
    const template = findTemplate(selectedTemplate)
    if (!template) return
    // The server starts first so that the simulation drives its variables; a
    // failed start stops here rather than show a server that is not running.
    if (!serverRunning) {
      try {
        await invoke<string>('server_start', { port })
      } catch (error) {
        addLog('error', errorText(error))
        return
      }
      setServerRunning(true)
      addLog('info', `Server auto-started on port ${port}`)
    }
    await invoke('sim_start', { profile: template, intervalMs: SIM_INTERVAL_MS })
    setSimulating(true)
    addLog('info', `Simulation started: ${template.name}`)
  }

  const chooseTemplate = (id: string) => {
    setSelectedTemplate(id)
    // A template change ends a running simulation; the new one is not started.
    if (simulating) toggleSimulation().catch(ignore)
  }

  const connectClient = async (values: Record<string, FieldValue>) => {
    const config: OpcUaConfig = {
      endpoint_url: String(values.endpointUrl ?? ''),
      security_policy: 'None',
      security_mode: 'None',
      username: String(values.username ?? ''),
      password: String(values.password ?? ''),
      poll_interval_ms: CLIENT_POLL_MS,
    }
    setConnecting(true)
    try {
      await invoke('connect', { config })
    } catch (error) {
      addLog('error', `Connection failed: ${errorText(error)}`)
      setClientConnected(false)
      setConnecting(false)
      return
    }
    setClientConnected(true)
    try {
      const nodes = await invoke<OpcUaNode[]>('browse_nodes', {})
      const list = Array.isArray(nodes) ? nodes : []
      setBrowsedNodes(list)
      addLog('info', `Discovered ${list.length} nodes via Browse`)
    } catch (error) {
      addLog('error', `Browse failed: ${errorText(error)}`)
      setBrowsedNodes([])
    }
    addLog('info', `Connected to ${config.endpoint_url}`)
    setConnecting(false)
  }

  const disconnectClient = async () => {
    setConnecting(false)
    clearInterval(clientTimer.current)
    clientTimer.current = undefined
    await invoke('disconnect', {}).catch(ignore)
    setClientConnected(false)
    setClientValues([])
    addLog('info', 'Disconnected')
  }

  const chooseMode = (next: Mode) => {
    setMode(next)
    if (next === 'server' && clientConnected) disconnectClient()
  }

  const submitWrite = async (text: string, type: string) => {
    const target = writeTarget
    if (!target) return
    const value = convertWriteValue(text, type)
    if (mode === 'server') {
      await invoke('server_write_node', { nodeId: target.id, value }).catch((error) =>
        addLog('error', errorText(error)),
      )
      addLog('tx', `Write ${valueText(value)} to ${target.id} (server)`)
    } else {
      const tag: OpcUaNode = { node_id: target.id, name: '', data_type: target.dataType }
      const written: OpcUaValue = { node_id: target.id, name: '', value, timestamp: Date.now() }
      await invoke('write_tag', { tag, value: written }).catch((error) => addLog('error', errorText(error)))
      addLog('tx', `Write ${valueText(value)} to ${target.id}`)
    }
    setWriteTarget(null)
  }

  const rows = buildRows(mode, serverNodes, clientValues, tags)

  const table = (
    <NodeTable
      columns={NODE_COLUMNS}
      data={rows}
      selectable
      onRowClick={(row) => setWriteTarget(writeTargetOf(row))}
    />
  )

  const log = (
    <CommunicationLog entries={logEntries} onExport={(fileName) => addLog('info', `Log exported to ${fileName}`)} />
  )

  const sidePanel = (
    <SidePanel
      mode={mode}
      port={port}
      serverRunning={serverRunning}
      selectedTemplate={selectedTemplate}
      simulating={simulating}
      clientConnected={clientConnected}
      connecting={connecting}
      tagCount={tags.length}
      onMode={chooseMode}
      onPort={setPort}
      onToggleServer={() => void toggleServer()}
      onTemplate={chooseTemplate}
      onToggleSimulation={() => void toggleSimulation().catch(ignore)}
      onConnect={(values) => void connectClient(values)}
      onDisconnect={() => void disconnectClient()}
      onCancelConnect={() => setConnecting(false)}
    />
  )

  const statusBar = <StatusBar connected={clientConnected || serverRunning} latency={0} pollCount={0} />

  const splitterStyle = (splitter: Splitter) => ({
    flexShrink: 0,
    zIndex: 10,
    background: dragging === splitter ? 'var(--accent)' : undefined,
  })

  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column', background: 'var(--bg)', color: 'var(--text)' }}>
      <TitleBar title="Quorvane" onInfo={() => setAboutOpen(true)} />
      {updateOffer && (
        <UpdateBanner
          version={updateOffer.version}
          progress={updateProgress}
          onUpdate={() => void updateOffer.install().catch(ignore)}
          onLater={() => setUpdateOffer(null)}
        />
      )}
      {isNarrow ? (
        <div style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
          <div
            style={{
              flex: 1,
              minHeight: 0,
              overflow: 'auto',
              padding: 16,
              display: 'flex',
              flexDirection: 'column',
              gap: mobileTab === 'connect' ? 16 : undefined,
            }}
          >
            {mobileTab === 'connect' && sidePanel}
            {mobileTab === 'data' && table}
            {mobileTab === 'log' && log}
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
            {(
              [
                ['connect', mode === 'server' ? 'Server' : 'Connect'],
                ['data', 'Data'],
                ['log', 'Log'],
              ] as const
            ).map(([tab, label]) => {
              const active = mobileTab === tab
              return (
                <button
                  key={tab}
                  type="button"
                  aria-pressed={active}
                  onClick={() => setMobileTab(tab)}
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
      ) : (
        <>
          <div style={{ flex: 1, minHeight: 0, display: 'flex' }}>
            <aside
              style={{
                width: sidebarWidth,
                flexShrink: 0,
                background: 'var(--card)',
                borderRight: '1px solid var(--border)',
                padding: 16,
                overflowY: 'auto',
                display: 'flex',
                flexDirection: 'column',
                gap: 16,
                cursor: dragging !== null ? 'col-resize' : undefined,
              }}
            >
              {sidePanel}
            </aside>
            <div
              role="separator"
              aria-orientation="vertical"
              aria-label="Resize sidebar"
              data-testid="sidebar-splitter"
              className={dragging === null ? 'qv-splitter-idle' : undefined}
              onMouseDown={startDrag('left')}
              style={{ ...splitterStyle('left'), width: 4, cursor: 'col-resize' }}
            />
            <main style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', padding: 8 }}>
              <div
                data-testid="table-box"
                style={{ height: tableHeight, minHeight: TABLE_MIN, overflow: 'auto', flexShrink: 0 }}
              >
                {table}
              </div>
              <div
                role="separator"
                aria-orientation="horizontal"
                aria-label="Resize table"
                data-testid="table-splitter"
                className={dragging === null ? 'qv-splitter-idle' : undefined}
                onMouseDown={startDrag('table')}
                style={{ ...splitterStyle('table'), height: 4, cursor: 'row-resize' }}
              />
              {log}
            </main>
          </div>
          {statusBar}
        </>
      )}
      {writeTarget && (
        <WriteValueDialog
          address={writeTarget.id}
          currentValue={writeTarget.value === NOT_READ ? undefined : writeTarget.value}
          currentDataType={dialogTypeOf(writeTarget.dataType)}
          onSubmit={(text, type) => void submitWrite(text, type)}
          onCancel={() => setWriteTarget(null)}
        />
      )}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
    </div>
  )
}
