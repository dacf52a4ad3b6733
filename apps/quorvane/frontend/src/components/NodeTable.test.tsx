import { fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { NodeRow } from '../types'
import { DEFAULT_DOUBLE_CLICK_MS } from '../desktop'
import { pressOn } from '../test/pointer'
import { NodeTable, sortRows, type Column } from './NodeTable'
import { sameRow, type NodeTableRowProps } from './NodeTableRow'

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
    vi.advanceTimersByTime(DEFAULT_DOUBLE_CLICK_MS - 1)
    expect(onRowClick).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(onRowClick).toHaveBeenCalledWith(data[0], 0)
    fireEvent.click(screen.getByRole('columnheader', { name: /Value/ }))
    const selected = document.querySelector('tr[aria-selected="true"]')!
    expect(selected.firstChild!.textContent).toBe('n3')
  })

  describe.each([
    ['the default double-click time', undefined, DEFAULT_DOUBLE_CLICK_MS / 2, DEFAULT_DOUBLE_CLICK_MS],
    ['the desktop double-click time of 600 ms', 600, 500, 600],
  ])('with %s', (_, desktopMs, gap, waitMs) => {
    afterEach(() => {
      delete window.__quorvaneDoubleClickMs
    })

    it(`clicks ${gap} ms apart copy the cell without a row click; a lone click waits ${waitMs} ms`, () => {
      vi.useFakeTimers()
      if (desktopMs !== undefined) window.__quorvaneDoubleClickMs = desktopMs
      const writeText = vi.fn().mockResolvedValue(undefined)
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
      const onRowClick = vi.fn()
      render(<NodeTable columns={columns} data={data} selectable onRowClick={onRowClick} />)
      // The browser's order for a double-click: click, click, dblclick.
      const cell = screen.getByText('9.5')
      fireEvent.click(cell, { detail: 1 })
      vi.advanceTimersByTime(gap)
      fireEvent.click(cell, { detail: 2 })
      fireEvent.doubleClick(cell, { detail: 2 })
      vi.advanceTimersByTime(2000)
      expect(writeText).toHaveBeenCalledWith('9.5')
      expect(onRowClick).not.toHaveBeenCalled()
      fireEvent.click(cell, { detail: 1 })
      vi.advanceTimersByTime(waitMs - 1)
      expect(onRowClick).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(onRowClick).toHaveBeenCalledWith(data[1], 1)
    })
  })

  describe('a second click that reaches the page after the wait', () => {
    function renderReported() {
      vi.useFakeTimers()
      const writeText = vi.fn().mockResolvedValue(undefined)
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
      const onRowClick = vi.fn()
      const onRowClickWithdrawn = vi.fn()
      render(
        <>
          <NodeTable
            columns={columns}
            data={data}
            selectable
            onRowClick={onRowClick}
            onRowClickWithdrawn={onRowClickWithdrawn}
          />
          <div data-testid="elsewhere" />
        </>,
      )
      fireEvent.click(screen.getByText('n2'), { detail: 1 })
      vi.advanceTimersByTime(DEFAULT_DOUBLE_CLICK_MS)
      expect(onRowClick).toHaveBeenCalledWith(data[1], 1)
      return { writeText, onRowClickWithdrawn, elsewhere: screen.getByTestId('elsewhere') }
    }

    it('withdraws the reported click and copies the cell, wherever it lands', () => {
      const { writeText, onRowClickWithdrawn, elsewhere } = renderReported()
      fireEvent.click(elsewhere, { detail: 2 })
      expect(onRowClickWithdrawn).toHaveBeenCalledWith(data[1], 1)
      expect(writeText).toHaveBeenCalledWith('n2')
      // Only once: the click after it is a gesture of its own.
      fireEvent.click(elsewhere, { detail: 2 })
      expect(onRowClickWithdrawn).toHaveBeenCalledTimes(1)
    })

    it('counts only as the next click: after a single click it withdraws nothing', () => {
      const { writeText, onRowClickWithdrawn, elsewhere } = renderReported()
      fireEvent.click(elsewhere, { detail: 1 })
      fireEvent.click(elsewhere, { detail: 2 })
      expect(onRowClickWithdrawn).not.toHaveBeenCalled()
      expect(writeText).not.toHaveBeenCalled()
    })
  })

  describe('presses the web view reports as single clicks', () => {
    // A double-click's presses lie 140 ms apart when each is held 60 ms and the next follows 80 ms later.
    const PRESS_GAP = 140

    function renderTable() {
      vi.useFakeTimers()
      const writeText = vi.fn().mockResolvedValue(undefined)
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
      const onRowClick = vi.fn()
      const onRowClickWithdrawn = vi.fn()
      render(
        <>
          <NodeTable
            columns={columns}
            data={data}
            selectable
            onRowClick={onRowClick}
            onRowClickWithdrawn={onRowClickWithdrawn}
          />
          <div data-testid="elsewhere" />
        </>,
      )
      return { writeText, onRowClick, onRowClickWithdrawn }
    }

    it.each([80, PRESS_GAP, DEFAULT_DOUBLE_CLICK_MS - 1])(
      'a second press on the same cell %d ms after the first copies it and opens nothing',
      (gap) => {
        const { writeText, onRowClick } = renderTable()
        const cell = screen.getByText('9.5')
        pressOn(cell, { detail: 1 })
        vi.advanceTimersByTime(gap)
        pressOn(cell, { detail: 1 })
        vi.advanceTimersByTime(2000)
        expect(writeText.mock.calls).toEqual([['9.5']])
        expect(onRowClick).not.toHaveBeenCalled()
      },
    )

    it.each([DEFAULT_DOUBLE_CLICK_MS, 600])('presses %d ms apart are two single clicks', (gap) => {
      const { writeText, onRowClick } = renderTable()
      const cell = screen.getByText('9.5')
      pressOn(cell, { detail: 1 })
      vi.advanceTimersByTime(gap)
      pressOn(cell, { detail: 1 })
      vi.advanceTimersByTime(2000)
      expect(writeText).not.toHaveBeenCalled()
      expect(onRowClick.mock.calls).toEqual([
        [data[1], 1],
        [data[1], 1],
      ])
    })

    it.each([
      ['the next row', 'n2', 'n3'],
      ['the next column', 'n2', '9.5'],
    ])('two quick double-clicks on cells of %s copy one cell, then the other', (_, first, second) => {
      const { writeText, onRowClick } = renderTable()
      for (const text of [first, first, second, second]) {
        pressOn(screen.getByText(text), { detail: 1 })
        vi.advanceTimersByTime(PRESS_GAP)
      }
      vi.advanceTimersByTime(2000)
      expect(writeText.mock.calls).toEqual([[first], [second]])
      expect(onRowClick).not.toHaveBeenCalled()
    })

    // The second press reaches the page after the wait, with its own time stamp and place: where
    // the first was (the dialog above the cell takes it), or far from it.
    it.each<[string, { after: number; x: number; detail: number }, boolean]>([
      ['made soon after, at the same place', { after: PRESS_GAP, x: 0, detail: 1 }, true],
      ['made as late as it reaches the page', { after: DEFAULT_DOUBLE_CLICK_MS, x: 0, detail: 1 }, false],
      ['made soon after, elsewhere', { after: PRESS_GAP, x: 200, detail: 1 }, false],
      [
        'made late, but counted as a second by the web view',
        { after: DEFAULT_DOUBLE_CLICK_MS, x: 200, detail: 2 },
        true,
      ],
    ])('a press handed over after the wait, %s: withdrawn %s', (_, late, withdrawn) => {
      const { writeText, onRowClick, onRowClickWithdrawn } = renderTable()
      const pressedAt = Date.now()
      pressOn(screen.getByText('n2'), { detail: 1 })
      vi.advanceTimersByTime(DEFAULT_DOUBLE_CLICK_MS)
      expect(onRowClick).toHaveBeenCalledWith(data[1], 1)
      pressOn(screen.getByTestId('elsewhere'), { at: pressedAt + late.after, x: late.x, detail: late.detail })
      expect(onRowClickWithdrawn.mock.calls).toEqual(withdrawn ? [[data[1], 1]] : [])
      expect(writeText.mock.calls).toEqual(withdrawn ? [['n2']] : [])
    })
  })

  it.each([
    [
      'its scope changes',
      (view: ReturnType<typeof render>, table: (scope: string) => React.ReactElement) => view.rerender(table('client')),
    ],
    ['the table goes', (view: ReturnType<typeof render>) => view.unmount()],
  ])('a click still waiting is dropped when %s', (_, change) => {
    vi.useFakeTimers()
    const onRowClick = vi.fn()
    const table = (scope: string) => (
      <NodeTable columns={columns} data={data} selectable onRowClick={onRowClick} scope={scope} />
    )
    const view = render(table('server'))
    fireEvent.click(screen.getByText('n1'), { detail: 1 })
    vi.advanceTimersByTime(DEFAULT_DOUBLE_CLICK_MS / 2)
    change(view, table)
    vi.advanceTimersByTime(DEFAULT_DOUBLE_CLICK_MS * 2)
    expect(onRowClick).not.toHaveBeenCalled()
  })
})

describe('rows handed over again by a poll', () => {
  const base: NodeTableRowProps<NodeRow> = {
    columns,
    row: row('n1', '10.2'),
    index: 0,
    selectable: true,
    selected: false,
    bottomEdge: false,
    cornerRadius: 9,
    onCellClick: () => {},
  }

  it.each<[string, Partial<NodeTableRowProps<NodeRow>>, boolean]>([
    ['a new object with the same cells', { row: row('n1', '10.2') }, true],
    ['a field no column shows', { row: { ...row('n1', '10.2'), browseName: 'other' } }, true],
    ['a changed value', { row: row('n1', '10.3') }, false],
    ['the selection', { selected: true }, false],
    ['the bottom edge', { bottomEdge: true }, false],
    ['other columns', { columns: [columns[0]] }, false],
  ])('%s: drawn again is %s', (_, change, same) => {
    expect(sameRow(base, { ...base, ...change })).toBe(same)
  })

  it('a click reports the row as the table has it now, also where the row was not drawn again', () => {
    vi.useFakeTimers()
    const onRowClick = vi.fn()
    const data = [row('n1', '10.2'), row('n2', '9.5')]
    const view = render(<NodeTable columns={columns} data={data} selectable onRowClick={onRowClick} />)
    const newer = [{ ...data[0], browseName: 'renamed' }, ...data.slice(1)]
    view.rerender(<NodeTable columns={columns} data={newer} selectable onRowClick={onRowClick} />)
    fireEvent.click(screen.getByText('n1'), { detail: 1 })
    vi.advanceTimersByTime(DEFAULT_DOUBLE_CLICK_MS)
    expect(onRowClick).toHaveBeenCalledWith(newer[0], 0)
    vi.useRealTimers()
  })
})
