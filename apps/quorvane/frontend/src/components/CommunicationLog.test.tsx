import { act, fireEvent, render, screen } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fakeShell'
import type { LogEntry } from '../types'
import { CommunicationLog } from './CommunicationLog'

const base = new Date(2025, 2, 1, 10, 0, 0).getTime()

function entries(count: number, direction: LogEntry['direction'] = 'info'): LogEntry[] {
  return Array.from({ length: count }, (_, i) => ({ timestamp: base + i * 1000, direction, message: `entry ${i}` }))
}

const lineMessages = () =>
  screen.queryAllByTestId('log-line').map((line) => line.querySelectorAll('span')[2].textContent)

let writeText: ReturnType<typeof vi.fn>

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T09:05:03.000Z') })
  writeText = vi.fn().mockResolvedValue(undefined)
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
})

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0)
  })
}

describe('view', () => {
  it('draws at most 500 matching entries and counts the hidden ones', () => {
    render(<CommunicationLog entries={entries(501)} />)
    expect(screen.getByText('1 older entries hidden')).toBeTruthy()
    const shown = lineMessages()
    expect(shown).toHaveLength(500)
    expect(shown[0]).toBe('entry 1')
    expect(shown[499]).toBe('entry 500')
  })

  it('filters by direction; RX matches nothing the page writes', () => {
    const log: LogEntry[] = [
      { timestamp: base, direction: 'info', message: 'Server stopped' },
      { timestamp: base, direction: 'tx', message: 'Write 1 to x' },
      { timestamp: base, direction: 'error', message: 'Not connected' },
    ]
    render(<CommunicationLog entries={log} />)
    const filter = (name: string) => fireEvent.click(screen.getByRole('button', { name }))
    filter('TX')
    expect(lineMessages()).toEqual(['Write 1 to x'])
    filter('Info')
    expect(lineMessages()).toEqual(['Server stopped'])
    filter('RX')
    expect(screen.getByText('No matching entries')).toBeTruthy()
    expect(screen.getByRole('button', { name: 'RX' }).getAttribute('aria-pressed')).toBe('true')
    filter('All')
    expect(lineMessages()).toEqual(['Server stopped', 'Write 1 to x', 'Not connected'])
  })
})

describe('copy', () => {
  it('copies one line and marks it for 800 ms', async () => {
    render(<CommunicationLog entries={[{ timestamp: base, direction: 'tx', message: 'Write 5 to n' }]} />)
    fireEvent.click(screen.getByTestId('log-line'))
    await flush()
    expect(writeText).toHaveBeenCalledWith('10:00:00 TX Write 5 to n')
    expect(screen.getByText('Copied')).toBeTruthy()
    await act(async () => {
      await vi.advanceTimersByTimeAsync(800)
    })
    expect(screen.queryByText('Copied')).toBeNull()
  })

  it('shows no marker when the clipboard refuses', async () => {
    writeText.mockRejectedValue(new Error('denied'))
    render(<CommunicationLog entries={entries(1)} />)
    fireEvent.click(screen.getByTestId('log-line'))
    await flush()
    expect(screen.queryByText('Copied')).toBeNull()
  })

  it('Copy All takes every matching entry, hidden ones included', async () => {
    render(<CommunicationLog entries={entries(502)} />)
    fireEvent.click(screen.getByRole('button', { name: 'Export' }))
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy All to Clipboard' }))
    const text = writeText.mock.calls[0][0] as string
    expect(text.split('\n')).toHaveLength(502)
    expect(text.startsWith('10:00:00 ── entry 0\n')).toBe(true)
    expect(text.endsWith('entry 501')).toBe(true)
    expect(screen.getByText('Copied to clipboard')).toBeTruthy()
    expect(screen.queryByRole('menu')).toBeNull()
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500)
    })
    expect(screen.queryByText('Copied to clipboard')).toBeNull()
  })
})

describe('export', () => {
  it('downloads the matching entries as CSV under a UTC-stamped name', async () => {
    const blobs: Blob[] = []
    URL.createObjectURL = vi.fn((blob: Blob) => {
      blobs.push(blob)
      return 'blob:log'
    })
    URL.revokeObjectURL = vi.fn()
    const downloads: string[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push(this.download)
    })
    const onExport = vi.fn()
    const log: LogEntry[] = [
      { timestamp: base + 5, direction: 'info', message: 'Server "A", started' },
      { timestamp: base + 6, direction: 'tx', message: 'Write 1 to x' },
    ]
    render(<CommunicationLog entries={log} onExport={onExport} />)
    fireEvent.click(screen.getByRole('button', { name: 'Info' }))
    fireEvent.click(screen.getByRole('button', { name: 'Export' }))
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }))
    await flush()
    const name = 'quorvane-log-2025-03-01T09-05-03.csv'
    expect(downloads).toEqual([name])
    expect(onExport).toHaveBeenCalledWith(name)
    expect(screen.getByText(`Saved: ~/Downloads/${name}`)).toBeTruthy()
    expect(blobs[0].type).toBe('text/csv')
    expect(await blobs[0].text()).toBe('Timestamp,Direction,Message\n10:00:00.005,──,"Server ""A"", started"')
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000)
    })
    expect(screen.queryByText(/Saved:/)).toBeNull()
  })

  it.each([
    ['the numbered name the shell saved it under', { saved: 'quorvane-log-2025-03-01T09-05-03 (1).csv' }],
    ['why when the shell could not save it', { failed: 'cannot create the folder' }],
  ])('in the shell, the note and the callback name %s', async (_, outcome) => {
    installFakeShell()
    URL.createObjectURL = vi.fn(() => 'blob:second')
    URL.revokeObjectURL = vi.fn()
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
    const onExport = vi.fn()
    render(<CommunicationLog entries={entries(1)} onExport={onExport} />)
    fireEvent.click(screen.getByRole('button', { name: 'Export' }))
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }))
    await flush()
    // Until the shell has named the file nothing tells of it.
    expect(onExport).not.toHaveBeenCalled()
    expect(screen.queryByText(/Saved:/)).toBeNull()
    act(() => window.__quorvaneDownload!('blob:other', { saved: 'other.csv' }))
    act(() => window.__quorvaneDownload!('blob:second', outcome))
    await flush()
    if ('saved' in outcome) {
      expect(onExport.mock.calls).toEqual([[outcome.saved]])
      expect(screen.getByText(`Saved: ~/Downloads/${outcome.saved}`)).toBeTruthy()
    } else {
      expect(onExport).not.toHaveBeenCalled()
      expect(screen.queryByText(/Saved:/)).toBeNull()
      expect(screen.getByText(`Export failed: ${outcome.failed}`)).toBeTruthy()
    }
  })

  it('closes the menu on a mouse-down outside it', () => {
    render(<CommunicationLog entries={entries(1)} />)
    fireEvent.click(screen.getByRole('button', { name: 'Export' }))
    fireEvent.mouseDown(screen.getByRole('menuitem', { name: 'Export to CSV' }))
    expect(screen.queryByRole('menu')).not.toBeNull()
    fireEvent.mouseDown(document.body)
    expect(screen.queryByRole('menu')).toBeNull()
  })
})

describe('status notes and matching entries', () => {
  const mixed: LogEntry[] = [...entries(502, 'tx'), ...entries(3, 'info')]

  async function exportStub() {
    URL.createObjectURL = vi.fn(() => 'blob:log')
    URL.revokeObjectURL = vi.fn()
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
  }

  it.each([
    ['the copy marker', 'Copied', 800, () => fireEvent.click(screen.getAllByTestId('log-line')[0])],
    [
      'the Copy All note',
      'Copied to clipboard',
      1500,
      () => {
        fireEvent.click(screen.getByRole('button', { name: 'Export' }))
        fireEvent.click(screen.getByRole('menuitem', { name: 'Copy All to Clipboard' }))
      },
    ],
    [
      'the export note',
      /^Saved: ~\/Downloads\/quorvane-log-/,
      3000,
      () => {
        fireEvent.click(screen.getByRole('button', { name: 'Export' }))
        fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }))
      },
    ],
  ])('%s stays for its full %s ms', async (_, text, ms, act_) => {
    await exportStub()
    render(<CommunicationLog entries={entries(2)} />)
    act_()
    await flush()
    expect(screen.getByText(text)).toBeTruthy()
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms - 1)
    })
    expect(screen.getByText(text)).toBeTruthy()
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1)
    })
    expect(screen.queryByText(text)).toBeNull()
  })

  it('counts hidden entries and copies all from the matching entries only', () => {
    render(<CommunicationLog entries={mixed} />)
    fireEvent.click(screen.getByRole('button', { name: 'TX' }))
    expect(screen.getByText('2 older entries hidden')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Export' }))
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy All to Clipboard' }))
    const lines = (writeText.mock.calls[0][0] as string).split('\n')
    expect(lines).toHaveLength(502)
    expect(lines.every((line) => line.split(' ')[1] === 'TX')).toBe(true)
  })
})
