import { memo } from 'react'
import type { Column } from './NodeTable'

export function cellText<Row>(row: Row, key: keyof Row): string {
  const cell = row[key]
  return cell === undefined || cell === null ? '' : String(cell)
}

export function alignOf(align: string | undefined): 'left' | 'center' | 'right' {
  return align === 'center' || align === 'right' ? align : 'left'
}

export interface NodeTableRowProps<Row> {
  columns: Column<Row>[]
  row: Row
  index: number
  selectable: boolean
  selected: boolean
  /** The row meets the box's bottom edge, so its first cell rounds off the box's corner. */
  bottomEdge: boolean
  /** The radius of that corner. */
  cornerRadius: number
  onCellClick: (event: React.MouseEvent, index: number, column: Column<Row>) => void
}

function NodeTableRowView<Row>({
  columns,
  row,
  index,
  selectable,
  selected,
  bottomEdge,
  cornerRadius,
  onCellClick,
}: NodeTableRowProps<Row>) {
  const classes = ['qv-row', index % 2 === 1 ? 'qv-odd' : '', selected ? 'qv-selected' : '']
  return (
    <tr
      className={classes.filter(Boolean).join(' ')}
      aria-selected={selectable ? selected : undefined}
      style={{ color: selected ? '#fff' : 'var(--text)', cursor: 'default' }}
    >
      {columns.map((column, position) => {
        const corner = bottomEdge && position === 0
        return (
          <td
            key={column.key}
            title="Double-click to copy"
            onClick={(event) => onCellClick(event, index, column)}
            style={{
              textAlign: alignOf(column.align),
              padding: '6px 12px',
              fontSize: 12,
              borderBottom: `1px solid ${corner ? 'transparent' : 'var(--border)'}`,
              borderBottomLeftRadius: corner ? cornerRadius : undefined,
              // A table cell's border cannot bend; a shadow just below the cell follows the curve.
              boxShadow: corner ? '0 1px var(--border)' : undefined,
            }}
          >
            {cellText(row, column.key)}
          </td>
        )
      })}
    </tr>
  )
}

/** Whether a row would be drawn as before: the same cells with the same text, however the row object came. */
export function sameRow<Row>(a: NodeTableRowProps<Row>, b: NodeTableRowProps<Row>): boolean {
  return (
    a.columns === b.columns &&
    a.index === b.index &&
    a.selectable === b.selectable &&
    a.selected === b.selected &&
    a.bottomEdge === b.bottomEdge &&
    a.cornerRadius === b.cornerRadius &&
    a.onCellClick === b.onCellClick &&
    a.columns.every((column) => cellText(a.row, column.key) === cellText(b.row, column.key))
  )
}

/**
 * One row of the node table. A poll hands the table new row objects each time; a row whose cells
 * read as before is not drawn again, so a poll that changes a few values touches only their rows.
 */
export const NodeTableRow = memo(NodeTableRowView, sameRow) as typeof NodeTableRowView
