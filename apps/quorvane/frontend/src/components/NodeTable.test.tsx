import { fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { NodeRow } from '../types'
import { DOUBLE_CLICK_MS, NodeTable, sortRows, type Column } from './NodeTable'

const columns: Column<NodeRow>[] = [
  { key: 'nodeId', label: 'Node ID', width: 200 },
  { key: 'value', label: 'Value' },
]

const row = (nodeId: string, value: string): NodeRow => ({ nodeId, browseName: '', dataType: 'Double', value })

describe('sortRows', () => {
  it.each([
    [
      ['10.2', '9.5'],
      ['9.5', '10.2'],
    ],
    [
      ['1.10', '1.9'],
      ['1.9', '1.10'],
    ],
    [
      ['x10', 'x9', 'x100'],
      ['x9', 'x10', 'x100'],
    ],
  ])('orders %j as %j ascending', (values, sorted) => {
    const rows = values.map((value, i) => row(`n${i}`, value))
    expect(sortRows(rows, 'value', 'asc').map((r) => r.value)).toEqual(sorted)
    expect(sortRows(rows, 'value', 'desc').map((r) => r.value)).toEqual([...sorted].reverse())
  })

  it('keeps equal rows in their order and leaves the input alone', () => {
    const rows = [row('b', '1'), row('a', '1'), row('c', '0')]
    expect(sortRows(rows, 'value', 'asc').map((r) => r.nodeId)).toEqual(['c', 'b', 'a'])
    expect(rows.map((r) => r.nodeId)).toEqual(['b', 'a', 'c'])
  })
})

describe('NodeTable', () => {
  const data = [row('n1', '10.2'), row('n2', '9.5'), row('n3', '-')]
  const shownIds = () => Array.from(document.querySelectorAll('tbody tr')).map((tr) => tr.firstChild!.textContent)

  it('header clicks sort, flip and mark the direction', () => {
    render(<NodeTable columns={columns} data={data} />)
    const header = screen.getByRole('columnheader', { name: /Value/ })
    fireEvent.click(header)
    expect(shownIds()).toEqual(['n3', 'n2', 'n1'])
    expect(header.getAttribute('aria-sort')).toBe('ascending')
    expect(header.textContent).toBe('Value▲')
    fireEvent.click(header)
    expect(shownIds()).toEqual(['n1', 'n2', 'n3'])
    expect(header.getAttribute('aria-sort')).toBe('descending')
    fireEvent.click(screen.getByRole('columnheader', { name: /Node ID/ }))
    expect(header.getAttribute('aria-sort')).toBeNull()
    expect(shownIds()).toEqual(['n1', 'n2', 'n3'])
  })

  afterEach(() => {
    vi.useRealTimers()
  })

  it('reports a single click once the double-click time has passed; the selection stays on its position', () => {
    vi.useFakeTimers()
    const onRowClick = vi.fn()
    render(<NodeTable columns={columns} data={data} selectable onRowClick={onRowClick} />)
    fireEvent.click(screen.getByText('n1'), { detail: 1 })
    vi.advanceTimersByTime(DOUBLE_CLICK_MS - 1)
    expect(onRowClick).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(onRowClick).toHaveBeenCalledWith(data[0], 0)
    fireEvent.click(screen.getByRole('columnheader', { name: /Value/ }))
    const selected = document.querySelector('tr[aria-selected="true"]')!
    expect(selected.firstChild!.textContent).toBe('n3')
  })

  it('a double-click copies the cell and reports no row click', () => {
    vi.useFakeTimers()
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
    const onRowClick = vi.fn()
    render(<NodeTable columns={columns} data={data} selectable onRowClick={onRowClick} />)
    // The browser's order for a double-click: click, click, dblclick.
    const cell = screen.getByText('9.5')
    fireEvent.click(cell, { detail: 1 })
    vi.advanceTimersByTime(DOUBLE_CLICK_MS / 2)
    fireEvent.click(cell, { detail: 2 })
    fireEvent.doubleClick(cell, { detail: 2 })
    vi.advanceTimersByTime(DOUBLE_CLICK_MS * 2)
    expect(writeText).toHaveBeenCalledWith('9.5')
    expect(onRowClick).not.toHaveBeenCalled()
  })
})
