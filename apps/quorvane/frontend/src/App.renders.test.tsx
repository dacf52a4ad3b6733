import { act, fireEvent, render, screen } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { App } from './App'
import { DEFAULT_TAGS } from './templates'
import { installFakeShell } from './test/fakeShell'

// A Profiler inside each panel counts the commits in which the panel, or anything in it, rendered.
const renders = vi.hoisted(() => ({ table: 0, sidePanel: 0, log: 0 }))
vi.mock('./components/NodeTable', async (actual) => {
  const module = await actual<typeof import('./components/NodeTable')>()
  const { profiled } = await import('./test/profiled')
  return { ...module, NodeTable: profiled(module.NodeTable, 'table', () => renders.table++) }
})
vi.mock('./components/SidePanel', async (actual) => {
  const module = await actual<typeof import('./components/SidePanel')>()
  const { profiled } = await import('./test/profiled')
  return { ...module, SidePanel: profiled(module.SidePanel, 'sidePanel', () => renders.sidePanel++) }
})
vi.mock('./components/CommunicationLog', async (actual) => {
  const module = await actual<typeof import('./components/CommunicationLog')>()
  const { profiled } = await import('./test/profiled')
  return { ...module, CommunicationLog: profiled(module.CommunicationLog, 'log', () => renders.log++) }
})

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms)
  })
}

const serverNode = (index: number, value: unknown, timestamp: number) => {
  const tag = DEFAULT_TAGS[index]
  return { data_type: tag.data_type, name: tag.name, node_id: tag.node_id, timestamp, value }
}

beforeEach(() => {
  vi.useFakeTimers()
  Object.defineProperty(window, 'innerWidth', { configurable: true, writable: true, value: 1024 })
})

describe('a poll', () => {
  it('renders again only what its answer changed', async () => {
    let value = 185.4
    let reads = 0
    installFakeShell({
      server_start: () => 'opc.tcp://localhost:4840',
      // A fresh answer each time, read later than the last, as the server sends it.
      server_read_nodes: () => [serverNode(0, value, ++reads), serverNode(1, 'on', reads)],
    })
    render(<App />)
    await advance(0)
    fireEvent.click(screen.getByRole('button', { name: 'Start Server' }))
    await advance(0)
    await advance(500)
    expect(screen.getByText('1 polls')).toBeTruthy()
    const after = { ...renders }
    // Each panel was counted at least once: the start changed every one of them.
    expect(Math.min(after.table, after.sidePanel, after.log)).toBeGreaterThan(0)

    // Polls whose values stand still move the status bar and nothing else.
    await advance(1500)
    expect(screen.getByText('4 polls')).toBeTruthy()
    expect(renders).toEqual(after)

    value = 186
    await advance(500)
    expect(screen.getByText('5 polls')).toBeTruthy()
    expect(screen.getByText('186')).toBeTruthy()
    expect(renders.table).toBeGreaterThan(after.table)
    expect({ sidePanel: renders.sidePanel, log: renders.log }).toEqual({ sidePanel: after.sidePanel, log: after.log })
  })
})
