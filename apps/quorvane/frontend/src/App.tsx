import { useState } from 'react'
import { AboutDialog } from './components/AboutDialog'
import type { BodyPanes } from './components/BodyPanes'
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

  const chooseMode = (next: Mode) => {
    setMode(next)
    if (next !== 'server') return
    // Server mode leaves the client idle: an open connection ends, a connect under way is turned away.
    if (client.clientConnected) void client.disconnectClient()
    else if (client.connecting) client.cancelConnect()
  }

  const rows = buildRows(mode, server.serverNodes, client.clientValues, client.tags)

  const table = (
    <NodeTable
      columns={NODE_COLUMNS}
      data={rows}
      selectable
      onRowClick={(row) => write.openWrite(writeTargetOf(row))}
      onRowClickWithdrawn={write.closeWrite}
      scope={mode}
    />
  )

  const log = (
    <CommunicationLog entries={entries} onExport={(fileName) => addLog('info', `Log exported to ${fileName}`)} />
  )

  const sidePanel = (
    <SidePanel
      mode={mode}
      port={server.port}
      portText={server.portText}
      serverRunning={server.serverRunning}
      selectedTemplate={server.selectedTemplate}
      simulating={server.simulating}
      clientConnected={client.clientConnected}
      connecting={client.connecting}
      tagCount={client.tags.length}
      onMode={chooseMode}
      onPort={server.setPortText}
      onToggleServer={() => void server.toggleServer()}
      onTemplate={server.chooseTemplate}
      onToggleSimulation={() => void server.toggleSimulation().catch(ignore)}
      onConnect={(values) => void client.connectClient(values)}
      onDisconnect={() => void client.disconnectClient()}
      onCancelConnect={client.cancelConnect}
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
      <TitleBar title="Quorvane" onInfo={() => setAboutOpen(true)} />
      {offer && (
        <UpdateBanner
          version={offer.version}
          progress={progress}
          onUpdate={() => void offer.install().catch(ignore)}
          onLater={update.dismiss}
        />
      )}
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
