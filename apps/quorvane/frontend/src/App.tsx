import { useMemo, useState } from 'react'
import { AboutDialog } from './components/AboutDialog'
import type { BodyPanes } from './components/BodyPanes'
import type { FieldValue } from './components/ConnectionForm'
import { CommunicationLog } from './components/CommunicationLog'
import { NarrowBody } from './components/NarrowBody'
import { NodeTable, type Column } from './components/NodeTable'
import { SidePanel } from './components/SidePanel'
import { StatusBar } from './components/StatusBar'
import { TitleBar } from './components/TitleBar'
import { UpdateBanner } from './components/UpdateBanner'
import { WideBody } from './components/WideBody'
import { WriteValueDialog } from './components/WriteValueDialog'
import { useClient } from './hooks/useClient'
import { useLayout } from './hooks/useLayout'
import { useLog } from './hooks/useLog'
import { useServer } from './hooks/useServer'
import { useStableCallback } from './hooks/useStableCallback'
import { useUpdateOffer } from './hooks/useUpdateOffer'
import { useWriteTarget } from './hooks/useWriteTarget'
import { ignore } from './ipc'
import type { Mode, NodeRow } from './types'
import { NOT_READ, buildRows, dialogTypeOf, writeTargetOf } from './values'

export const NODE_COLUMNS: Column<NodeRow>[] = [
  { key: 'nodeId', label: 'Node ID', width: 200 },
  { key: 'browseName', label: 'Browse Name', width: 120 },
  { key: 'dataType', label: 'Data Type', width: 100 },
  { key: 'value', label: 'Value' },
]

export function App() {
  const [mode, setMode] = useState<Mode>('server')
  const [aboutOpen, setAboutOpen] = useState(false)
  const { entries, addLog } = useLog()
  const update = useUpdateOffer()
  const layout = useLayout()
  const server = useServer(addLog)
  const client = useClient(addLog)
  const write = useWriteTarget(mode, addLog)

  // The page renders again on every poll; what it hands the panels keeps its identity, so that
  // only the parts whose data changed render again.
  const chooseMode = useStableCallback((next: Mode) => {
    setMode(next)
    if (next !== 'server') return
    // Server mode leaves the client idle: an open connection ends, a connect under way is turned away.
    if (client.clientConnected) void client.disconnectClient()
    else if (client.connecting) client.cancelConnect()
  })
  const openWrite = useStableCallback((row: NodeRow) => write.openWrite(writeTargetOf(row)))
  const closeWrite = useStableCallback(write.closeWrite)
  const exportedLog = useStableCallback((fileName: string) => addLog('info', `Log exported to ${fileName}`))
  const toggleServer = useStableCallback(() => void server.toggleServer())
  const chooseTemplate = useStableCallback(server.chooseTemplate)
  const toggleSimulation = useStableCallback(() => void server.toggleSimulation().catch(ignore))
  const connect = useStableCallback((values: Record<string, FieldValue>) => void client.connectClient(values))
  const disconnect = useStableCallback(() => void client.disconnectClient())
  const cancelConnect = useStableCallback(client.cancelConnect)
  const openAbout = useStableCallback(() => setAboutOpen(true))
  const install = useStableCallback(() => void update.offer?.install().catch(ignore))
  const dismissUpdate = useStableCallback(update.dismiss)

  const { serverNodes } = server
  const { clientValues, tags } = client
  const rows = useMemo(() => buildRows(mode, serverNodes, clientValues, tags), [mode, serverNodes, clientValues, tags])

  const table = (
    <NodeTable
      columns={NODE_COLUMNS}
      data={rows}
      selectable
      onRowClick={openWrite}
      onRowClickWithdrawn={closeWrite}
      scope={mode}
    />
  )

  const log = <CommunicationLog entries={entries} onExport={exportedLog} />

  const sidePanel = (
    <SidePanel
      mode={mode}
      listeningPort={server.listeningPort}
      portText={server.portText}
      serverRunning={server.serverRunning}
      selectedTemplate={server.selectedTemplate}
      simulating={server.simulating}
      clientConnected={client.clientConnected}
      connecting={client.connecting}
      tagCount={client.tags.length}
      onMode={chooseMode}
      onPort={server.setPortText}
      onToggleServer={toggleServer}
      onTemplate={chooseTemplate}
      onToggleSimulation={toggleSimulation}
      onConnect={connect}
      onDisconnect={disconnect}
      onCancelConnect={cancelConnect}
    />
  )

  // The status bar tells of the active mode's polling.
  const polls = mode === 'server' ? server.pollStats : client.pollStats
  const statusBar = (
    <StatusBar
      connected={client.clientConnected || server.serverRunning}
      latency={polls.latencyMs}
      pollCount={polls.polls}
    />
  )

  const panes: BodyPanes = { sidePanel, table, log, statusBar }
  const { offer, progress } = update
  const { writeTarget } = write

  return (
    <div
      style={{
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        background: 'var(--bg)',
        color: 'var(--text)',
      }}
    >
      <TitleBar title="Quorvane" onInfo={openAbout} />
      {offer && <UpdateBanner version={offer.version} progress={progress} onUpdate={install} onLater={dismissUpdate} />}
      {layout.isNarrow ? (
        <NarrowBody mode={mode} tab={layout.mobileTab} onTab={layout.setMobileTab} {...panes} />
      ) : (
        <WideBody
          sidebarWidth={layout.sidebarWidth}
          tableHeight={layout.tableHeight}
          dragging={layout.dragging}
          onStartDrag={layout.startDrag}
          mainAreaRef={layout.mainAreaRef}
          {...panes}
        />
      )}
      {writeTarget && (
        <WriteValueDialog
          address={writeTarget.id}
          currentValue={writeTarget.value === NOT_READ ? undefined : writeTarget.value}
          currentDataType={dialogTypeOf(writeTarget.dataType)}
          busy={write.writing}
          onSubmit={(text, type) => void write.submitWrite(text, type)}
          onCancel={write.closeWrite}
        />
      )}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
    </div>
  )
}
