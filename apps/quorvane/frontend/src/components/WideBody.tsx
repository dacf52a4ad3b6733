import { TABLE_MIN, type Splitter as SplitterName, type StartDrag } from '../hooks/useLayout'
import { Splitter } from './Splitter'
import type { BodyPanes } from './BodyPanes'

export interface WideBodyProps extends BodyPanes {
  sidebarWidth: number
  tableHeight: number
  dragging: SplitterName | null
  onStartDrag: StartDrag
  /** Receives the area that holds the table box and the log, whose height limits the table box. */
  mainAreaRef: React.Ref<HTMLElement>
}

/** The wide layout: the side panel, and beside it the table above the log, each pair divided by a splitter. */
export function WideBody({
  sidebarWidth,
  tableHeight,
  dragging,
  onStartDrag,
  mainAreaRef,
  sidePanel,
  table,
  log,
  statusBar,
}: WideBodyProps) {
  const idle = dragging === null
  return (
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
            cursor: idle ? undefined : 'col-resize',
          }}
        >
          {sidePanel}
        </aside>
        <Splitter
          orientation="vertical"
          label="Resize sidebar"
          testId="sidebar-splitter"
          active={dragging === 'left'}
          idle={idle}
          onMouseDown={onStartDrag('left')}
        />
        <main ref={mainAreaRef} style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', padding: 8 }}>
          <div
            data-testid="table-box"
            style={{ height: tableHeight, minHeight: TABLE_MIN, overflow: 'auto', flexShrink: 0 }}
          >
            {table}
          </div>
          <Splitter
            orientation="horizontal"
            label="Resize table"
            testId="table-splitter"
            active={dragging === 'table'}
            idle={idle}
            onMouseDown={onStartDrag('table')}
          />
          {log}
        </main>
      </div>
      {statusBar}
    </>
  )
}
