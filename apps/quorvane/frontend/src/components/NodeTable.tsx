import { memo, useMemo, useState } from 'react'
import { useAtScrollEnd } from '../hooks/useAtScrollEnd'
import { useCellClicks } from '../hooks/useCellClicks'
import { useStableCallback } from '../hooks/useStableCallback'
import { NodeTableRow, alignOf, cellText } from './NodeTableRow'

export interface Column<Row> {
  key: keyof Row & string
  label: string
  width?: number
  align?: string
}

interface NodeTableProps<Row> {
  columns: Column<Row>[]
  data: Row[]
  selectable?: boolean
  onRowClick?: (row: Row, index: number) => void
  /**
   * Called when a click that `onRowClick` reported turns out to have been the first of a
   * double-click: its second click came after the wait (a busy machine can deliver it late), so
   * what the single click opened should close again. The cell is copied all the same.
   */
  onRowClickWithdrawn?: (row: Row, index: number) => void
  /** What the rows stand for; a click still waiting when it changes is dropped. */
  scope?: string
}

type SortDirection = 'asc' | 'desc'

/** The table box's corner radius. */
const CARD_RADIUS = 10

const collator = new Intl.Collator(undefined, { numeric: true })

/** A sorted copy; equal rows keep their order. */
export function sortRows<Row>(rows: Row[], key: keyof Row | null, direction: SortDirection): Row[] {
  if (key === null) return rows
  const sign = direction === 'asc' ? 1 : -1
  return [...rows].sort((a, b) => sign * collator.compare(cellText(a, key), cellText(b, key)))
}

function copyToClipboard(text: string): void {
  navigator.clipboard?.writeText(text).catch(() => {})
}

function NodeTableView<Row>({
  columns,
  data,
  selectable = false,
  onRowClick,
  onRowClickWithdrawn,
  scope,
}: NodeTableProps<Row>) {
  const [sortKey, setSortKey] = useState<(keyof Row & string) | null>(null)
  const [sortDirection, setSortDirection] = useState<SortDirection>('asc')
  const [selected, setSelected] = useState<number | null>(null)
  // A row click waits for a second press as long as the desktop counts two presses as a
  // double-click, which copies the cell instead.
  const clicks = useCellClicks(scope)

  const shown = useMemo(() => sortRows(data, sortKey, sortDirection), [data, sortKey, sortDirection])

  // The rows hand back where they were clicked; the row and its text are taken from what the table
  // shows now, as a row that read the same as before was not drawn again with the newer object.
  const clickCell = useStableCallback((event: React.MouseEvent, index: number, column: Column<Row>) => {
    const row = shown[index]
    const text = cellText(row, column.key)
    const count = clicks.count(event, `${index}:${column.key}`)
    // A double-click copies; a press after it, still of the same gesture, copies again.
    if (count > 1) {
      copyToClipboard(text)
      return
    }
    if (selectable) setSelected(index)
    if (!onRowClick) return
    clicks.waitForSecond(
      () => onRowClick(row, index),
      () => {
        copyToClipboard(text)
        onRowClickWithdrawn?.(row, index)
      },
    )
  })

  const sortBy = (key: keyof Row & string) => {
    if (key === sortKey) {
      setSortDirection(sortDirection === 'asc' ? 'desc' : 'asc')
    } else {
      setSortKey(key)
      setSortDirection('asc')
    }
  }

  // The box keeps its rounded border without clipping to it, and a square box inside scrolls the
  // table: a scroll box clipped to round corners makes WebKit composite the whole window through
  // that clip on every frame. What the clip would cut off, the cells in the corners round off
  // themselves where they meet the box's edges: the header's top corners, the last row's bottom
  // left one, and its bottom line with it, while it meets the bottom edge. While the table
  // scrolls, the scroll bar holds the right edge, and the cells beside it stay square.
  const { boxRef, scrolls, atEnd, onScroll } = useAtScrollEnd<HTMLDivElement>()
  const lastRow = shown.length - 1
  const cornerRadius = CARD_RADIUS - 1
  return (
    <div
      style={{
        height: '100%',
        background: 'var(--card)',
        border: '1px solid var(--border)',
        borderRadius: CARD_RADIUS,
      }}
    >
      <div ref={boxRef} onScroll={onScroll} style={{ height: '100%', overflow: 'auto' }}>
        <table style={{ width: '100%', borderCollapse: 'collapse' }}>
          <thead>
            <tr>
              {columns.map((column, position) => {
                const sorted = column.key === sortKey
                return (
                  <th
                    key={column.key}
                    onClick={() => sortBy(column.key)}
                    aria-sort={sorted ? (sortDirection === 'asc' ? 'ascending' : 'descending') : undefined}
                    style={{
                      width: column.width,
                      textAlign: alignOf(column.align),
                      padding: '8px 12px',
                      fontSize: 11,
                      fontWeight: 600,
                      color: 'var(--text-muted)',
                      textTransform: 'uppercase',
                      letterSpacing: '0.05em',
                      borderBottom: '1px solid var(--border)',
                      background: 'var(--card)',
                      whiteSpace: 'nowrap',
                      userSelect: 'none',
                      cursor: 'pointer',
                      position: 'sticky',
                      top: 0,
                      borderTopLeftRadius: position === 0 ? cornerRadius : undefined,
                      borderTopRightRadius: !scrolls && position === columns.length - 1 ? cornerRadius : undefined,
                    }}
                  >
                    {column.label}
                    {sorted && (
                      <span style={{ color: 'var(--accent)', fontSize: 9, marginLeft: 4 }}>
                        {sortDirection === 'asc' ? '▲' : '▼'}
                      </span>
                    )}
                  </th>
                )
              })}
            </tr>
          </thead>
          {/* The rows' text is drawn on the box's colour, as it would be on the box itself. */}
          <tbody className="mono" style={{ background: 'var(--card)' }}>
            {shown.map((row, index) => (
              <NodeTableRow
                key={index}
                columns={columns}
                row={row}
                index={index}
                selectable={selectable}
                selected={selectable && selected === index}
                bottomEdge={atEnd && index === lastRow}
                cornerRadius={cornerRadius}
                onCellClick={clickCell}
              />
            ))}
          </tbody>
        </table>
      </div>
    </div>
  )
}

// Renders again only when its own props change, not on every poll of the page around it.
export const NodeTable = memo(NodeTableView) as typeof NodeTableView
