import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { StrictMode } from 'react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { App } from './App'
import { DEFAULT_DOUBLE_CLICK_MS } from './desktop'
import { DEFAULT_TAGS, DEVICE_TEMPLATES } from './templates'
import { deferred, installFakeShell } from './test/fakeShell'

const NOW = new Date('2025-03-01T09:05:03.000Z').getTime()

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms)
  })
}
const settle = () => advance(0)

/** Every log line as [label, message], oldest first. */
function logLines(): Array<[string, string]> {
  return screen.queryAllByTestId('log-line').map((line) => {
    const parts = line.querySelectorAll('span')
    return [parts[1].textContent ?? '', parts[2].textContent ?? '']
  })
}
const messages = () => logLines().map(([, message]) => message)

function tableRows(): string[][] {
  const body = screen.getByRole('table').querySelector('tbody')!
  return Array.from(body.querySelectorAll('tr')).map((tr) =>
    Array.from(tr.querySelectorAll('td')).map((td) => td.textContent ?? ''),
  )
}

// Each press lands at a place of its own: two presses make a double-click only where a test says so.
let pressedAt = 0
function click(name: string | RegExp) {
  pressedAt += 10
  fireEvent.click(screen.getByRole('button', { name }), { clientX: pressedAt })
}

async function renderApp() {
  render(<App />)
  await settle()
}

function serverNode(index: number, value: unknown) {
  const tag = DEFAULT_TAGS[index]
  return { data_type: tag.data_type, name: tag.name, node_id: tag.node_id, timestamp: 1, value }
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
  Object.defineProperty(window, 'innerWidth', { configurable: true, writable: true, value: 1024 })
})

describe('start', () => {
  it('shows server mode with the default tags and invokes only the update check', async () => {
    const shell = installFakeShell()
    await renderApp()
    await advance(3000)
    expect(shell.commands()).toEqual(['plugin:updater|check'])
    expect(screen.getByRole('button', { name: 'Start Server' })).toBeTruthy()
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe('4840')
    expect((screen.getByLabelText('Device template') as HTMLSelectElement).value).toBe('')
    expect((screen.getByRole('button', { name: 'Start Simulation' }) as HTMLButtonElement).disabled).toBe(true)
    expect(screen.getByText('Communication log will appear here')).toBeTruthy()
    expect(screen.queryByRole('button', { name: 'Export' })).toBeNull()
    const rows = tableRows()
    expect(rows).toHaveLength(16)
    expect(rows[0]).toEqual(['ns=2;s=Reactor.Temperature', 'Temperature', 'Double', '—'])
    expect(screen.getByText('Disconnected')).toBeTruthy()
  })
})

describe('server side', () => {
  it('starts the server, polls every 500 ms from 500 ms on, and stops', async () => {
    const reads = [[serverNode(0, 185.4)], [serverNode(0, 186)]]
    const shell = installFakeShell({
      server_start: () => 'opc.tcp://localhost:4840',
      server_read_nodes: () => reads.shift() ?? [],
    })
    await renderApp()
    click('Start Server')
    await settle()
    expect(shell.callsOf('server_start')).toEqual([{ cmd: 'server_start', args: { port: 4840 } }])
    expect(messages()).toEqual(['Server started: opc.tcp://localhost:4840'])
    expect(screen.getByText('Connected')).toBeTruthy()
    expect(screen.getByText(/OPC UA server active on port 4840\./)).toBeTruthy()
    expect(screen.getByText(/No template loaded\./)).toBeTruthy()

    await advance(499)
    expect(shell.callsOf('server_read_nodes')).toHaveLength(0)
    await advance(1)
    expect(shell.callsOf('server_read_nodes')).toEqual([{ cmd: 'server_read_nodes', args: {} }])
    expect(tableRows()).toEqual([['ns=2;s=Reactor.Temperature', 'Temperature', 'Double', '185.4']])
    await advance(500)
    expect(tableRows()[0][3]).toBe('186')

    click('Stop Server')
    await settle()
    expect(shell.commands().slice(-1)).toEqual(['server_stop'])
    expect(messages().slice(-1)).toEqual(['Server stopped'])
    expect(tableRows()).toHaveLength(16)
    const readsBefore = shell.callsOf('server_read_nodes').length
    await advance(2000)
    expect(shell.callsOf('server_read_nodes')).toHaveLength(readsBefore)
  })

  it('keeps the last nodes when a poll fails', async () => {
    let fail = false
    installFakeShell({
      server_start: () => 'opc.tcp://localhost:4840',
      server_read_nodes: () => {
        if (fail) throw 'Server not initialized'
        return [serverNode(2, 72.5)]
      },
    })
    await renderApp()
    click('Start Server')
    await settle()
    await advance(500)
    fail = true
    await advance(1000)
    expect(tableRows()).toEqual([['ns=2;s=Reactor.Level', 'Level', 'Double', '72.5']])
    expect(messages()).toEqual(['Server started: opc.tcp://localhost:4840'])
  })

  it('logs a failed start and stays stopped; an emptied port sends 0', async () => {
    const shell = installFakeShell({
      server_start: (args) => {
        throw `invalid args \`port\` for command \`server_start\`: got ${JSON.stringify(args.port)}`
      },
    })
    await renderApp()
    fireEvent.change(screen.getByLabelText('Port'), { target: { value: '' } })
    click('Start Server')
    await settle()
    expect(shell.callsOf('server_start')[0].args).toEqual({ port: 0 })
    expect(logLines()).toEqual([['✗', 'Server start failed: invalid args `port` for command `server_start`: got 0']])
    expect(screen.getByRole('button', { name: 'Start Server' })).toBeTruthy()
    await advance(1000)
    expect(shell.callsOf('server_read_nodes')).toHaveLength(0)
  })

  it('an emptied port field stays empty and what is typed next replaces it', async () => {
    const shell = installFakeShell({ server_start: () => 'opc.tcp://localhost:57469' })
    await renderApp()
    const port = screen.getByLabelText('Port') as HTMLInputElement
    fireEvent.change(port, { target: { value: '' } })
    expect(port.value).toBe('')
    for (const typed of ['5', '57', '57469']) fireEvent.change(port, { target: { value: typed } })
    expect(port.value).toBe('57469')
    click('Start Server')
    await settle()
    expect(shell.callsOf('server_start')[0].args).toEqual({ port: 57469 })
    expect(screen.getByText(/OPC UA server active on port 57469\./)).toBeTruthy()
  })

  // Port 0 (an empty field) lets the system choose: Server Info names the port the start answered.
  it.each([
    ['Start Server', 'Start Server', 'Server started: opc.tcp://localhost:35183'],
    ['the automatic start', 'Start Simulation', 'Server auto-started on port 35183'],
  ])('after %s on an emptied port field, Server Info names the port in use', async (_, button, line) => {
    const shell = installFakeShell({ server_start: () => 'opc.tcp://localhost:35183' })
    await renderApp()
    fireEvent.change(screen.getByLabelText('Port'), { target: { value: '' } })
    fireEvent.change(screen.getByLabelText('Device template'), { target: { value: 'reactor' } })
    click(button)
    await settle()
    expect(shell.callsOf('server_start')[0].args).toEqual({ port: 0 })
    expect(messages()[0]).toBe(line)
    expect(screen.getByText(/OPC UA server active on port 35183\./)).toBeTruthy()
  })

  it('sends a second start when pressed twice before the answer', async () => {
    let started = false
    const shell = installFakeShell({
      server_start: () => {
        if (started) throw 'Server already running'
        started = true
        return 'opc.tcp://localhost:4840'
      },
    })
    await renderApp()
    click('Start Server')
    click('Start Server')
    await settle()
    expect(shell.callsOf('server_start')).toHaveLength(2)
    // The answers may arrive in either order.
    expect(messages().sort()).toEqual([
      'Server start failed: Server already running',
      'Server started: opc.tcp://localhost:4840',
    ])
  })
})

describe('simulation', () => {
  function selectTemplate(id: string) {
    fireEvent.change(screen.getByLabelText('Device template'), { target: { value: id } })
  }

  it('starts the server automatically, then sends the template as profile', async () => {
    const shell = installFakeShell({ server_start: () => 'opc.tcp://localhost:4840' })
    await renderApp()
    selectTemplate('reactor')
    expect(screen.getByText(/Chemical reactor — temperature, pressure, level, flow, pH/).textContent).toContain(
      '8 points',
    )
    click('Start Simulation')
    await settle()
    expect(shell.commands().slice(1)).toEqual(['server_start', 'sim_start'])
    const simStart = shell.callsOf('sim_start')[0].args
    expect(simStart).toEqual({ profile: DEVICE_TEMPLATES.reactor, intervalMs: 1000 })
    expect(Object.keys(simStart)).toEqual(['profile', 'intervalMs'])
    const registers = (simStart.profile as typeof DEVICE_TEMPLATES.reactor).registers
    expect(registers).toHaveLength(8)
    expect('min' in registers[7] || 'max' in registers[7]).toBe(false)
    expect(shell.callsOf('server_start')[0].args).toEqual({ port: 4840 })
    expect(messages()).toEqual([
      'Server auto-started on port 4840',
      'Simulation started: Process Plant (Reactor R-101)',
    ])
    expect(screen.getByRole('button', { name: 'Stop Simulation' })).toBeTruthy()
    expect(screen.getByText(/Template injecting 8 values\./)).toBeTruthy()
  })

  it('a failed automatic start logs the error alone and starts nothing', async () => {
    const shell = installFakeShell({
      server_start: () => {
        throw 'Bind failed: Address in use'
      },
    })
    await renderApp()
    selectTemplate('boiler')
    click('Start Simulation')
    await settle()
    expect(logLines()).toEqual([['✗', 'Bind failed: Address in use']])
    expect(shell.callsOf('sim_start')).toHaveLength(0)
    expect(screen.getByRole('button', { name: 'Start Server' })).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Start Simulation' })).toBeTruthy()
    expect(screen.getByText('Disconnected')).toBeTruthy()
    await advance(1000)
    expect(shell.callsOf('server_read_nodes')).toHaveLength(0)
  })

  it('does not start the server again when it runs already', async () => {
    const shell = installFakeShell({ server_start: () => 'opc.tcp://localhost:4840' })
    await renderApp()
    click('Start Server')
    await settle()
    selectTemplate('boiler')
    click('Start Simulation')
    await settle()
    expect(shell.callsOf('server_start')).toHaveLength(1)
    expect(messages()).toEqual([
      'Server started: opc.tcp://localhost:4840',
      'Simulation started: Boiler System (B-201)',
    ])
  })

  it('stops the simulation on a template change without starting the new one', async () => {
    const shell = installFakeShell({ server_start: () => 'opc.tcp://localhost:4840' })
    await renderApp()
    selectTemplate('reactor')
    click('Start Simulation')
    await settle()
    selectTemplate('boiler')
    await settle()
    expect(shell.commands().slice(-1)).toEqual(['sim_stop'])
    expect(messages().slice(-1)).toEqual(['Simulation stopped'])
    click('Start Simulation')
    await settle()
    expect((shell.callsOf('sim_start')[1].args.profile as { id: string }).id).toBe('boiler')
  })

  it('Stop Server while simulating stops both and logs only the server line', async () => {
    const shell = installFakeShell({ server_start: () => 'opc.tcp://localhost:4840' })
    await renderApp()
    selectTemplate('reactor')
    click('Start Simulation')
    await settle()
    const before = messages().length
    click('Stop Server')
    await settle()
    expect(shell.commands().slice(-2)).toEqual(['server_stop', 'sim_stop'])
    expect(messages().slice(before)).toEqual(['Server stopped'])
    expect(screen.getByRole('button', { name: 'Start Simulation' })).toBeTruthy()
  })

  it.each([
    ['sim_start', 'Start Simulation'],
    ['sim_stop', 'Stop Simulation'],
  ])('a failing %s from the simulation button changes nothing and logs nothing', async (failing, button) => {
    const shell = installFakeShell({
      server_start: () => 'opc.tcp://localhost:4840',
      [failing]: () => {
        throw 'Simulation refused'
      },
    })
    await renderApp()
    click('Start Server')
    await settle()
    selectTemplate('reactor')
    if (failing === 'sim_stop') {
      click('Start Simulation')
      await settle()
    }
    const before = messages()
    click(button)
    await settle()
    expect(shell.callsOf(failing)).toHaveLength(1)
    expect(messages()).toEqual(before)
    expect(screen.getByRole('button', { name: button })).toBeTruthy()
  })

  it.each([['server_stop'], ['sim_stop']])('Stop Server carries on when %s fails', async (failing) => {
    installFakeShell({
      server_start: () => 'opc.tcp://localhost:4840',
      [failing]: () => {
        throw 'refused'
      },
    })
    await renderApp()
    selectTemplate('reactor')
    click('Start Simulation')
    await settle()
    const before = messages().length
    click('Stop Server')
    await settle()
    expect(messages().slice(before)).toEqual(['Server stopped'])
    expect(screen.getByRole('button', { name: 'Start Server' })).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Start Simulation' })).toBeTruthy()
  })
})

describe('client side', () => {
  const browsed = [
    { node_id: 'ns=3;s=Speed', name: 'Speed', data_type: 'Double' },
    { node_id: 'ns=3;s=On', name: 'On', data_type: 'Boolean' },
  ]

  async function connect(fields: { url?: string; user?: string; password?: string } = {}) {
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    if (fields.url !== undefined)
      fireEvent.change(screen.getByLabelText('Endpoint URL'), { target: { value: fields.url } })
    if (fields.user !== undefined)
      fireEvent.change(screen.getByLabelText('Username'), { target: { value: fields.user } })
    if (fields.password !== undefined)
      fireEvent.change(screen.getByLabelText('Password'), { target: { value: fields.password } })
    click('Connect')
    await settle()
  }

  it('connects, browses and polls the browsed nodes every second', async () => {
    const browse = deferred()
    const shell = installFakeShell({
      browse_nodes: () => browse.promise,
      read_tags: (args) =>
        (args.tags as typeof browsed).map((tag, i) => ({
          node_id: tag.node_id,
          name: tag.name,
          value: i === 0 ? 12.5 : true,
          timestamp: NOW,
        })),
    })
    await renderApp()
    await connect({ url: 'opc.tcp://plc:4840', user: 'op', password: 'secret' })
    const config = shell.callsOf('connect')[0].args.config as Record<string, unknown>
    expect(config).toEqual({
      endpoint_url: 'opc.tcp://plc:4840',
      security_policy: 'None',
      security_mode: 'None',
      username: 'op',
      password: 'secret',
      poll_interval_ms: 1000,
    })
    expect(Object.keys(config)).toEqual([
      'endpoint_url',
      'security_policy',
      'security_mode',
      'username',
      'password',
      'poll_interval_ms',
    ])
    // Polling starts with the default tags, then restarts at once with the browsed list.
    expect(shell.commands().slice(1)).toEqual(['connect', 'browse_nodes', 'read_tags'])
    browse.resolve(browsed)
    await settle()
    expect(shell.commands().slice(1)).toEqual(['connect', 'browse_nodes', 'read_tags', 'read_tags'])
    expect(shell.callsOf('read_tags')[0].args).toEqual({ tags: DEFAULT_TAGS })
    expect(shell.callsOf('read_tags')[1].args).toEqual({ tags: browsed })
    expect(messages()).toEqual(['Discovered 2 nodes via Browse', 'Connected to opc.tcp://plc:4840'])
    expect(messages().join(' ')).not.toContain('secret')
    expect(tableRows()).toEqual([
      ['ns=3;s=Speed', 'Speed', 'Double', '12.5'],
      ['ns=3;s=On', 'On', 'Boolean', 'true'],
    ])
    expect(screen.getByText(/Connected and polling 2 nodes\./)).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Disconnect' })).toBeTruthy()

    await advance(999)
    expect(shell.callsOf('read_tags')).toHaveLength(2)
    await advance(1)
    expect(shell.callsOf('read_tags')).toHaveLength(3)
    await advance(2000)
    expect(shell.callsOf('read_tags')).toHaveLength(5)
  })

  it('sends the default endpoint and empty credentials as typed', async () => {
    const shell = installFakeShell({ browse_nodes: () => [] })
    await renderApp()
    await connect()
    expect(shell.callsOf('connect')[0].args.config).toMatchObject({
      endpoint_url: 'opc.tcp://localhost:4840',
      username: '',
      password: '',
    })
    expect(messages()).toEqual(['Discovered 0 nodes via Browse', 'Connected to opc.tcp://localhost:4840'])
  })

  it('logs a failed connect and returns to idle', async () => {
    const shell = installFakeShell({
      connect: () => {
        throw 'Connection failed: Failed to create session: BadTimeout'
      },
    })
    await renderApp()
    await connect()
    expect(logLines()).toEqual([['✗', 'Connection failed: Connection failed: Failed to create session: BadTimeout']])
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy()
    await advance(3000)
    expect(shell.callsOf('read_tags')).toHaveLength(0)
    expect(shell.callsOf('browse_nodes')).toHaveLength(0)
  })

  it('polls the sixteen default tags when the browse fails', async () => {
    const shell = installFakeShell({
      browse_nodes: () => {
        throw 'Browse failed: BadServiceUnsupported'
      },
    })
    await renderApp()
    await connect()
    expect(logLines()).toEqual([
      ['✗', 'Browse failed: Browse failed: BadServiceUnsupported'],
      ['──', 'Connected to opc.tcp://localhost:4840'],
    ])
    expect(shell.callsOf('read_tags').every((call) => call.args.tags !== undefined)).toBe(true)
    expect(shell.callsOf('read_tags').at(-1)!.args).toEqual({ tags: DEFAULT_TAGS })
    expect(screen.getByText(/Connected and polling 16 nodes\./)).toBeTruthy()
  })

  it('logs every failing poll and keeps the last good values', async () => {
    let fail = false
    installFakeShell({
      browse_nodes: () => browsed,
      read_tags: () => {
        if (fail) throw 'Read failed: Read failed: BadTimeout'
        return [{ node_id: 'ns=3;s=Speed', name: 'Speed', value: 1, timestamp: NOW }]
      },
    })
    await renderApp()
    await connect()
    fail = true
    await advance(2000)
    expect(logLines().slice(-2)).toEqual([
      ['✗', 'Read failed: Read failed: BadTimeout'],
      ['✗', 'Read failed: Read failed: BadTimeout'],
    ])
    expect(tableRows()).toEqual([['ns=3;s=Speed', 'Speed', 'Double', '1']])
  })

  it('the Server mode button disconnects and polling stops', async () => {
    const shell = installFakeShell({ browse_nodes: () => browsed })
    await renderApp()
    await connect()
    fireEvent.click(screen.getByRole('button', { name: 'Server' }))
    await settle()
    expect(shell.commands().slice(-1)).toEqual(['disconnect'])
    expect(messages().slice(-1)).toEqual(['Disconnected'])
    const reads = shell.callsOf('read_tags').length
    await advance(3000)
    expect(shell.callsOf('read_tags')).toHaveLength(reads)
    // Back in client mode the form starts over and the table lists the defaults again.
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    expect(tableRows()).toHaveLength(16)
    expect((screen.getByLabelText('Endpoint URL') as HTMLInputElement).value).toBe('opc.tcp://localhost:4840')
  })

  it.each([
    ['✕', () => click('Cancel connection')],
    ['the switch to Server mode', () => fireEvent.click(screen.getByRole('button', { name: 'Server' }))],
  ])('a connect turned away by %s that succeeds later is disconnected at once', async (_, turnAway) => {
    const answer = deferred()
    const shell = installFakeShell({ connect: () => answer.promise, browse_nodes: () => browsed })
    await renderApp()
    await connect()
    expect((screen.getByRole('button', { name: 'Connecting…' }) as HTMLButtonElement).disabled).toBe(true)
    turnAway()
    answer.resolve(null)
    await settle()
    expect(shell.commands().slice(1)).toEqual(['connect', 'disconnect'])
    await advance(3000)
    expect(shell.commands().slice(1)).toEqual(['connect', 'disconnect'])
    expect(messages()).toEqual([])
    expect(screen.getByText('Disconnected')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy()
    expect(tableRows().every((row) => row[3] === '—')).toBe(true)
  })

  // The back end counts connects and disconnects: the turned-away connect closes its own late
  // session there, so the next connect is sent at once and never waits for the first.
  it.each([
    ['fails', (first: ReturnType<typeof deferred>) => first.reject('Connection failed: turned away')],
    ['succeeds', (first: ReturnType<typeof deferred>) => first.resolve(null)],
  ])(
    'a connect begun after a cancel goes out at once; the first, which then %s late, does not disturb it',
    async (_, answerFirst) => {
      const first = deferred()
      const second = deferred()
      const answers = [first, second]
      const shell = installFakeShell({ connect: () => answers.shift()!.promise, browse_nodes: () => browsed })
      await renderApp()
      await connect({ url: 'opc.tcp://slow:4840' })
      click('Cancel connection')
      fireEvent.change(screen.getByLabelText('Endpoint URL'), { target: { value: 'opc.tcp://good:4840' } })
      click('Connect')
      await settle()
      expect(shell.commands().slice(1)).toEqual(['connect', 'disconnect', 'connect'])
      expect(shell.callsOf('connect')[1].args.config).toMatchObject({ endpoint_url: 'opc.tcp://good:4840' })
      second.resolve(null)
      await settle()
      expect(shell.commands().slice(4, 6)).toEqual(['browse_nodes', 'read_tags'])
      expect(screen.getByRole('button', { name: 'Disconnect' })).toBeTruthy()
      answerFirst(first)
      await advance(1000)
      // The first attempt's outcome is never logged, nor acted on: no disconnect of the second.
      expect(shell.callsOf('disconnect')).toHaveLength(1)
      expect(screen.getByRole('button', { name: 'Disconnect' })).toBeTruthy()
      expect(messages()).toEqual(['Discovered 2 nodes via Browse', 'Connected to opc.tcp://good:4840'])
    },
  )

  it('a session disconnected while its browse is out logs nothing of that browse', async () => {
    const browse = deferred()
    const shell = installFakeShell({ browse_nodes: () => browse.promise })
    await renderApp()
    await connect()
    fireEvent.click(screen.getByRole('button', { name: 'Server' }))
    await settle()
    browse.resolve(browsed)
    await settle()
    expect(messages()).toEqual(['Disconnected'])
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy()
    expect(tableRows()).toHaveLength(16)
    await advance(3000)
    const reads = shell.callsOf('read_tags').map((call) => call.args.tags)
    expect(reads).toEqual(reads.map(() => DEFAULT_TAGS))
  })

  // Polling reads the default tags until the browse answers. Those values are not the browsed
  // variables': once the browse has answered, the table lists its variables unread until their
  // own read answers.
  it('never shows values read for the default tags against the browsed list', async () => {
    const browse = deferred()
    const browsedRead = deferred()
    installFakeShell({
      browse_nodes: () => browse.promise,
      read_tags: (args) =>
        (args.tags as unknown[]).length === DEFAULT_TAGS.length
          ? DEFAULT_TAGS.map((tag) => ({ node_id: tag.node_id, name: tag.name, value: null, timestamp: NOW }))
          : browsedRead.promise,
    })
    await renderApp()
    await connect()
    expect(tableRows().map((row) => row[3])).toEqual(Array(16).fill('-'))
    browse.resolve(browsed)
    await settle()
    expect(messages().slice(-1)).toEqual(['Connected to opc.tcp://localhost:4840'])
    expect(tableRows()).toEqual([
      ['ns=3;s=Speed', 'Speed', 'Double', '—'],
      ['ns=3;s=On', 'On', 'Boolean', '—'],
    ])
    browsedRead.resolve([
      { node_id: 'ns=3;s=Speed', name: 'Speed', value: 7, timestamp: NOW },
      { node_id: 'ns=3;s=On', name: 'On', value: false, timestamp: NOW },
    ])
    await settle()
    expect(tableRows().map((row) => row[3])).toEqual(['7', 'false'])
  })

  it('each cancel turns its own connect away in the back end; the late answers act on nothing', async () => {
    const first = deferred()
    const second = deferred()
    const answers = [first, second]
    const shell = installFakeShell({ connect: () => answers.shift()!.promise, browse_nodes: () => browsed })
    await renderApp()
    await connect()
    click('Cancel connection')
    click('Connect')
    await settle()
    click('Cancel connection')
    first.resolve(null)
    second.resolve(null)
    await advance(3000)
    expect(shell.commands().slice(1)).toEqual(['connect', 'disconnect', 'connect', 'disconnect'])
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy()
    expect(messages()).toEqual([])
  })

  // Reads answered after `answerMs`: one is out at a time, and a tick that comes while it is
  // unanswered sends nothing; the browsed list's first read goes when the default tags' answers.
  it.each([
    [300, 11],
    [1200, 6],
    [2400, 4],
  ])('with reads answered after %i ms, at most one is out and 10 s send %i', async (answerMs, sent) => {
    let out = 0
    let mostOut = 0
    const shell = installFakeShell({
      browse_nodes: () => browsed,
      read_tags: (args) => {
        out += 1
        mostOut = Math.max(mostOut, out)
        const values = (args.tags as typeof browsed).map((tag) => ({ ...tag, value: 1, timestamp: NOW }))
        return new Promise((resolve) =>
          setTimeout(() => {
            out -= 1
            resolve(values)
          }, answerMs),
        )
      },
    })
    await renderApp()
    await connect()
    await advance(10000)
    expect(mostOut).toBe(1)
    expect(shell.callsOf('read_tags')).toHaveLength(sent)
    expect(
      shell
        .callsOf('read_tags')
        .slice(1)
        .every((call) => call.args.tags !== DEFAULT_TAGS),
    ).toBe(true)
    expect(tableRows().map((row) => row[3])).toEqual(['1', '1'])
  })

  it.each([
    ['Connection lost: Read failed: BadConnectionClosed', 'Connection lost: Read failed: BadConnectionClosed'],
    ['Connection lost: Read failed: BadSessionClosed', 'Connection lost: Read failed: BadSessionClosed'],
    ['Not connected', 'Connection lost: Not connected'],
  ])('a read failing with "%s" says so once, stops polling and keeps the last values', async (failure, logged) => {
    let lost = false
    const shell = installFakeShell({
      browse_nodes: () => browsed,
      read_tags: () => {
        if (lost) throw failure
        return [
          { node_id: 'ns=3;s=Speed', name: 'Speed', value: 12.5, timestamp: NOW },
          { node_id: 'ns=3;s=On', name: 'On', value: true, timestamp: NOW },
        ]
      },
    })
    await renderApp()
    await connect()
    await advance(1000)
    lost = true
    await advance(1000)
    const reads = shell.callsOf('read_tags').length
    await advance(5000)
    expect(shell.callsOf('read_tags')).toHaveLength(reads)
    expect(logLines().filter(([label]) => label === '✗')).toEqual([['✗', logged]])
    expect(tableRows().map((row) => row[3])).toEqual(['12.5', 'true'])
    expect(screen.queryByText(/Connected and polling/)).toBeNull()
    expect(within(screen.getByTestId('status-bar')).getByText('Disconnected')).toBeTruthy()
    expect(shell.callsOf('disconnect')).toHaveLength(0)

    // Connect works again, and the new session polls.
    lost = false
    click('Connect')
    await settle()
    expect(shell.callsOf('connect')).toHaveLength(2)
    await advance(1000)
    expect(shell.callsOf('read_tags').length).toBeGreaterThan(reads)
    expect(screen.getByText(/Connected and polling 2 nodes\./)).toBeTruthy()
  })

  it('a lost answer to a poll of an earlier session leaves the new session polling', async () => {
    const earlier = deferred()
    let first = true
    const shell = installFakeShell({
      browse_nodes: () => browsed,
      read_tags: () => {
        if (!first) return []
        first = false
        return earlier.promise
      },
    })
    await renderApp()
    await connect()
    click('Disconnect')
    await settle()
    click('Connect')
    await settle()
    earlier.reject('Connection lost: Read failed: BadSessionClosed')
    await advance(3000)
    expect(messages().filter((line) => line.startsWith('Connection lost'))).toEqual([])
    expect(screen.getByText(/Connected and polling 2 nodes\./)).toBeTruthy()
    expect(shell.callsOf('read_tags').length).toBeGreaterThan(3)
  })

  it('counts no poll while every read fails', async () => {
    installFakeShell({
      browse_nodes: () => browsed,
      read_tags: () => {
        throw 'Read failed: Read failed: BadTimeout'
      },
    })
    await renderApp()
    await connect()
    await advance(3000)
    const bar = within(screen.getByTestId('status-bar'))
      .getAllByText(/./)
      .map((part) => part.textContent)
    expect(bar).toEqual(['Connected', '0ms', '0 polls'])
  })

  it('switching to client mode keeps the server running and polling', async () => {
    const shell = installFakeShell({ server_start: () => 'opc.tcp://localhost:4840' })
    await renderApp()
    click('Start Server')
    await settle()
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    await advance(1000)
    expect(shell.callsOf('server_read_nodes')).toHaveLength(2)
    expect(screen.getByText('Connected')).toBeTruthy()
  })
})

describe('write dialog', () => {
  async function openRow(nodeId: string) {
    fireEvent.click(screen.getByText(nodeId), { detail: 1 })
    await advance(DEFAULT_DOUBLE_CLICK_MS)
    return screen.getByRole('dialog', { name: 'Write value' })
  }

  async function startServerWith(nodes: unknown[], handlers: Parameters<typeof installFakeShell>[0] = {}) {
    const shell = installFakeShell({
      server_start: () => 'opc.tcp://localhost:4840',
      server_read_nodes: () => nodes,
      ...handlers,
    })
    await renderApp()
    click('Start Server')
    await settle()
    await advance(500)
    return shell
  }

  it.each([
    ['12abc', '12abc', 'Write 12abc to ns=2;s=Reactor.Level (server)'],
    ['0x10', '0x10', 'Write 0x10 to ns=2;s=Reactor.Level (server)'],
    ['1e3', 1000, 'Write 1000 to ns=2;s=Reactor.Level (server)'],
    ['-0.5', -0.5, 'Write -0.5 to ns=2;s=Reactor.Level (server)'],
    [' 7 ', 7, 'Write 7 to ns=2;s=Reactor.Level (server)'],
    ['abc', 'abc', 'Write abc to ns=2;s=Reactor.Level (server)'],
    ['Infinity', 'Infinity', 'Write Infinity to ns=2;s=Reactor.Level (server)'],
  ])('server mode: typed %j is sent as %j', async (text, sent, line) => {
    const shell = await startServerWith([serverNode(2, 72.5)])
    const dialog = await openRow('ns=2;s=Reactor.Level')
    const input = within(dialog).getByPlaceholderText('Current: 72.5') as HTMLInputElement
    expect(input.value).toBe('72.5')
    fireEvent.change(input, { target: { value: text } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Write' }))
    await settle()
    expect(shell.callsOf('server_write_node')).toEqual([
      { cmd: 'server_write_node', args: { nodeId: 'ns=2;s=Reactor.Level', value: sent } },
    ])
    expect(logLines().slice(-1)).toEqual([['TX', line]])
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('a String variable gets the typed text as text, also when it reads as a number', async () => {
    const shell = await startServerWith([{ node_id: 'ns=2;s=Tag', name: 'Tag', data_type: 'String', value: 'x' }])
    const dialog = await openRow('ns=2;s=Tag')
    fireEvent.change(within(dialog).getByRole('textbox'), { target: { value: '123' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Write' }))
    await settle()
    expect(shell.callsOf('server_write_node')[0].args).toEqual({ nodeId: 'ns=2;s=Tag', value: '123' })
  })

  it('a Boolean row with "true" opens on Bool with True pressed and writes true', async () => {
    const shell = await startServerWith([serverNode(7, true)])
    const dialog = await openRow('ns=2;s=Reactor.Status.Running')
    expect((within(dialog).getByLabelText('Type') as HTMLSelectElement).value).toBe('bool')
    expect(within(dialog).getByRole('button', { name: 'True' }).getAttribute('aria-pressed')).toBe('true')
    expect(within(dialog).getByRole('button', { name: 'False' }).getAttribute('aria-pressed')).toBe('false')
    fireEvent.click(within(dialog).getByRole('button', { name: 'Write' }))
    await settle()
    expect(shell.callsOf('server_write_node')[0].args).toEqual({ nodeId: 'ns=2;s=Reactor.Status.Running', value: true })
    expect(messages().slice(-1)).toEqual(['Write true to ns=2;s=Reactor.Status.Running (server)'])
  })

  // A Boolean nobody chose is not written: Write waits for False or True.
  it.each([
    ['null ("-")', [serverNode(15, null)], 'False', false],
    ['not yet read ("—")', [], 'True', true],
  ])('a Boolean row %s highlights nothing and writes only once a value is chosen', async (_, nodes, pick, sent) => {
    const shell = await startServerWith(nodes)
    const dialog = await openRow('ns=2;s=Boiler.SafetyValve')
    expect((within(dialog).getByLabelText('Type') as HTMLSelectElement).value).toBe('bool')
    expect(within(dialog).queryAllByRole('button', { pressed: true })).toHaveLength(0)
    const write = within(dialog).getByRole('button', { name: 'Write' }) as HTMLButtonElement
    expect(write.disabled).toBe(true)
    fireEvent.submit(dialog)
    await settle()
    expect(shell.callsOf('server_write_node')).toHaveLength(0)
    fireEvent.click(within(dialog).getByRole('button', { name: pick }))
    expect(within(dialog).getByRole('button', { name: pick }).getAttribute('aria-pressed')).toBe('true')
    expect(write.disabled).toBe(false)
    fireEvent.click(write)
    await settle()
    expect(shell.callsOf('server_write_node')).toEqual([
      { cmd: 'server_write_node', args: { nodeId: 'ns=2;s=Boiler.SafetyValve', value: sent } },
    ])
  })

  it('an unread row starts empty: Write stays disabled until something is typed', async () => {
    const shell = installFakeShell()
    await renderApp()
    const dialog = await openRow('ns=2;s=Reactor.Pressure')
    const write = within(dialog).getByRole('button', { name: 'Write' }) as HTMLButtonElement
    expect(write.disabled).toBe(true)
    const input = within(dialog).getByPlaceholderText('Enter value')
    fireEvent.submit(input)
    await settle()
    expect(shell.callsOf('server_write_node')).toHaveLength(0)
    fireEvent.change(input, { target: { value: '4.5' } })
    expect(write.disabled).toBe(false)
    fireEvent.submit(input)
    await settle()
    expect(shell.callsOf('server_write_node')[0].args).toEqual({ nodeId: 'ns=2;s=Reactor.Pressure', value: 4.5 })
  })

  it('logs a refused write, then the tx line, and closes', async () => {
    await startServerWith([serverNode(15, false)], {
      server_write_node: () => {
        throw 'expected bool'
      },
    })
    const dialog = await openRow('ns=2;s=Boiler.SafetyValve')
    fireEvent.change(within(dialog).getByLabelText('Type'), { target: { value: 'float64' } })
    // Switching the type keeps the text.
    expect((within(dialog).getByRole('textbox') as HTMLInputElement).value).toBe('false')
    fireEvent.change(within(dialog).getByRole('textbox'), { target: { value: '1' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Write' }))
    await settle()
    expect(logLines().slice(-2)).toEqual([
      ['✗', 'expected bool'],
      ['TX', 'Write 1 to ns=2;s=Boiler.SafetyValve (server)'],
    ])
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('cancel and a click on the dimmed layer close without writing', async () => {
    const shell = installFakeShell()
    await renderApp()
    await openRow('ns=2;s=Reactor.Level')
    click('Cancel')
    expect(screen.queryByRole('dialog')).toBeNull()
    const dialog = await openRow('ns=2;s=Reactor.Level')
    fireEvent.click(dialog)
    expect(screen.queryByRole('dialog')).not.toBeNull()
    fireEvent.click(dialog.parentElement!)
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(shell.commands()).toEqual(['plugin:updater|check'])
  })

  it('a late answer to a cancelled write leaves the dialog opened since, and its text, alone', async () => {
    const answer = deferred()
    await startServerWith([serverNode(2, 72.5), serverNode(1, 4.2)], { server_write_node: () => answer.promise })
    const first = await openRow('ns=2;s=Reactor.Level')
    fireEvent.click(within(first).getByRole('button', { name: 'Write' }))
    await settle()
    fireEvent.click(first.parentElement!)
    const second = await openRow('ns=2;s=Reactor.Pressure')
    fireEvent.change(within(second).getByRole('textbox'), { target: { value: '5.5' } })
    answer.resolve(null)
    await settle()
    expect(messages().slice(-1)).toEqual(['Write 72.5 to ns=2;s=Reactor.Level (server)'])
    const open = screen.getByRole('dialog', { name: 'Write value' })
    expect(within(open).getByTestId('write-address').textContent).toBe('ns=2;s=Reactor.Pressure')
    expect((within(open).getByRole('textbox') as HTMLInputElement).value).toBe('5.5')
  })

  it('a change of mode closes the dialog and writes nothing', async () => {
    const shell = await startServerWith([serverNode(2, 72.5)])
    await openRow('ns=2;s=Reactor.Level')
    // The mode buttons lie behind the dimmed layer; a press there still reaches them.
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    expect(screen.queryByRole('dialog')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Server' }))
    await settle()
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(shell.callsOf('server_write_node')).toHaveLength(0)
    expect(shell.callsOf('write_tag')).toHaveLength(0)
  })

  it('a write goes to the mode the dialog was opened in, and the mode switch closes it while the write is out', async () => {
    const answer = deferred()
    const shell = await startServerWith([serverNode(2, 72.5)], { server_write_node: () => answer.promise })
    const dialog = await openRow('ns=2;s=Reactor.Level')
    fireEvent.click(within(dialog).getByRole('button', { name: 'Write' }))
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    expect(screen.queryByRole('dialog')).toBeNull()
    answer.resolve(null)
    await settle()
    expect(shell.callsOf('server_write_node')).toHaveLength(1)
    expect(shell.callsOf('write_tag')).toHaveLength(0)
    expect(messages().slice(-1)).toEqual(['Write 72.5 to ns=2;s=Reactor.Level (server)'])
  })

  it('one press, one write: Write is disabled while its write is under way', async () => {
    const answer = deferred()
    const shell = await startServerWith([serverNode(2, 72.5)], { server_write_node: () => answer.promise })
    const dialog = await openRow('ns=2;s=Reactor.Level')
    const write = within(dialog).getByRole('button', { name: 'Write' }) as HTMLButtonElement
    fireEvent.click(write)
    fireEvent.click(write)
    fireEvent.submit(within(dialog).getByRole('textbox'))
    await settle()
    expect(shell.callsOf('server_write_node')).toHaveLength(1)
    expect(write.disabled).toBe(true)
    answer.resolve(null)
    await settle()
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(messages().filter((line) => line.startsWith('Write '))).toHaveLength(1)
  })

  it.each([
    ['a number', 'ns=2;s=Reactor.Level', ['qv-write-type', 'qv-write-value', 'Cancel', 'Write']],
    ['a Boolean', 'ns=2;s=Reactor.Status.Running', ['qv-write-type', 'False', 'True', 'Cancel', 'Write']],
  ])('Tab and Shift+Tab keep the focus inside the dialog on %s variable', async (_, nodeId, order) => {
    await startServerWith([serverNode(2, 72.5), serverNode(7, true)])
    const dialog = await openRow(nodeId)
    const name = (element: Element | null) => (element as HTMLElement).id || element?.textContent
    expect(dialog.contains(document.activeElement)).toBe(true)
    const tab = (shiftKey = false) => {
      const target = document.activeElement ?? document.body
      // jsdom has no default move: a Tab it does not take stays put, as a middle control's would move on.
      // As WebKitGTK sends them: Shift+Tab comes as an "Unidentified" key with the code Tab.
      const key = shiftKey ? 'Unidentified' : 'Tab'
      if (fireEvent.keyDown(target, { key, code: 'Tab', shiftKey })) {
        const controls = Array.from(dialog.querySelectorAll<HTMLElement>('select, input, button'))
        controls[controls.indexOf(target as HTMLElement) + (shiftKey ? -1 : 1)].focus()
      }
      return name(document.activeElement)
    }
    within(dialog).getByRole('button', { name: 'Write' }).focus()
    expect(Array.from({ length: order.length }, () => tab())).toEqual(order)
    ;(within(dialog).getByLabelText('Type') as HTMLElement).focus()
    expect(tab(true)).toBe('Write')
    // Focus that was left outside comes back in.
    screen.getByRole('button', { name: 'Client' }).focus()
    expect(tab()).toBe('qv-write-type')
    screen.getByRole('button', { name: 'Client' }).focus()
    expect(tab(true)).toBe('Write')
  })

  it('client mode sends write_tag with the row data type and a timestamped value', async () => {
    const shell = installFakeShell({
      browse_nodes: () => {
        throw 'no browse'
      },
      write_tag: () => {
        throw 'Not connected'
      },
    })
    await renderApp()
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    const dialog = await openRow('ns=2;s=Boiler.FuelFlow')
    fireEvent.change(within(dialog).getByRole('textbox'), { target: { value: '2.75' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Write' }))
    await settle()
    const args = shell.callsOf('write_tag')[0].args
    expect(args).toEqual({
      tag: { node_id: 'ns=2;s=Boiler.FuelFlow', name: '', data_type: 'Double' },
      value: { node_id: 'ns=2;s=Boiler.FuelFlow', name: '', value: 2.75, timestamp: NOW + DEFAULT_DOUBLE_CLICK_MS },
    })
    expect(Object.keys(args)).toEqual(['tag', 'value'])
    expect(Object.keys(args.value as object)).toEqual(['node_id', 'name', 'value', 'timestamp'])
    expect(logLines()).toEqual([
      ['✗', 'Not connected'],
      ['TX', 'Write 2.75 to ns=2;s=Boiler.FuelFlow'],
    ])
  })
})

describe('update banner', () => {
  it('shows nothing and logs nothing when no update is offered', async () => {
    installFakeShell({ 'plugin:updater|check': () => null })
    await renderApp()
    expect(screen.queryByRole('status')).toBeNull()
    expect(messages()).toEqual([])
  })

  it('ignores a failing check', async () => {
    installFakeShell({
      'plugin:updater|check': () => {
        throw 'not allowed'
      },
    })
    await renderApp()
    expect(screen.queryByRole('status')).toBeNull()
    expect(messages()).toEqual([])
  })

  it('downloads with progress, installs and restarts', async () => {
    const install = deferred()
    let channel = 0
    const shell = installFakeShell({
      'plugin:updater|check': () => ({ version: '1.0.3', notes: '' }),
      'plugin:updater|download_and_install': (args) => {
        channel = args.channel as number
        return install.promise
      },
    })
    await renderApp()
    const banner = screen.getByRole('status')
    expect(banner.textContent).toContain('Update available: v1.0.3')
    fireEvent.click(within(banner).getByRole('button', { name: 'Update' }))
    await settle()
    const button = () => within(screen.getByRole('status')).getAllByRole('button')[0] as HTMLButtonElement
    expect(button().textContent).toBe('Downloading...')
    expect(button().disabled).toBe(true)
    const send = (event: unknown) => act(() => window.__quorvaneChannel!(channel, event))
    send({ event: 'Started', data: { contentLength: 300 } })
    const seen: string[] = []
    for (let i = 0; i < 3; i++) {
      send({ event: 'Progress', data: { chunkLength: 100 } })
      seen.push(button().textContent ?? '')
    }
    send({ event: 'Finished' })
    seen.push(button().textContent ?? '')
    expect(seen).toEqual(['Downloading... 33%', 'Downloading... 67%', 'Downloading... 100%', 'Installing...'])
    expect(shell.callsOf('plugin:process|restart')).toHaveLength(0)
    install.resolve(null)
    await settle()
    expect(screen.queryByRole('status')).toBeNull()
    expect(shell.commands().slice(-1)).toEqual(['plugin:process|restart'])
  })

  it('a failed download keeps the last progress text; Later hides the banner', async () => {
    installFakeShell({
      'plugin:updater|check': () => ({ version: '2.0.0' }),
      'plugin:updater|download_and_install': () => {
        throw 'signature mismatch'
      },
    })
    await renderApp()
    click('Update')
    await settle()
    expect((screen.getByRole('button', { name: 'Downloading...' }) as HTMLButtonElement).disabled).toBe(true)
    expect(messages()).toEqual([])
    click('Later')
    expect(screen.queryByRole('status')).toBeNull()
  })
})

describe('about dialog', () => {
  it('opens from Info and closes by Close or a click outside', async () => {
    installFakeShell()
    await renderApp()
    const info = () => fireEvent.click(screen.getAllByRole('button', { name: 'Info' })[0])
    info()
    const dialog = screen.getByRole('dialog', { name: 'About Quorvane' })
    expect(dialog.textContent).toContain(
      'Client mode: Connect to an OPC UA server, monitor node values, and write to variables.',
    )
    click('Close')
    expect(screen.queryByRole('dialog')).toBeNull()
    info()
    fireEvent.click(screen.getByRole('dialog').parentElement!)
    expect(screen.queryByRole('dialog')).toBeNull()
  })
})

describe('about dialog focus', () => {
  it('takes the focus on opening and keeps it inside under Tab and Shift+Tab', async () => {
    installFakeShell()
    await renderApp()
    const info = screen.getAllByRole('button', { name: 'Info' })[0]
    info.focus()
    fireEvent.click(info)
    const dialog = screen.getByRole('dialog', { name: 'About Quorvane' })
    expect(document.activeElement).toBe(dialog)
    for (const shiftKey of [false, true, false]) {
      fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey })
      expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Close' }))
    }
  })
})

describe('layout', () => {
  it('clamps the sidebar between 180 and 400 px and the table box at 80 px', async () => {
    installFakeShell()
    await renderApp()
    const sidebar = () => screen.getByRole('complementary') as HTMLElement
    const tableBox = () => screen.getByTestId('table-box') as HTMLElement
    const drag = (testId: string, from: [number, number], to: [number, number]) => {
      fireEvent.mouseDown(screen.getByTestId(testId), { clientX: from[0], clientY: from[1] })
      fireEvent.mouseMove(window, { clientX: to[0], clientY: to[1] })
      fireEvent.mouseUp(window)
    }
    drag('sidebar-splitter', [260, 100], [1000, 100])
    expect(sidebar().style.width).toBe('400px')
    drag('sidebar-splitter', [400, 100], [0, 100])
    expect(sidebar().style.width).toBe('180px')
    drag('sidebar-splitter', [180, 100], [230, 100])
    expect(sidebar().style.width).toBe('230px')
    drag('table-splitter', [500, 300], [500, -500])
    expect(tableBox().style.height).toBe('80px')
    drag('table-splitter', [500, 80], [500, 2080])
    expect(tableBox().style.height).toBe('2080px')
    // A move after the release changes nothing.
    fireEvent.mouseMove(window, { clientX: 0, clientY: 0 })
    expect(tableBox().style.height).toBe('2080px')
  })

  it('the table box stops where the log keeps 80 px, and a smaller window clamps it again', async () => {
    installFakeShell()
    await renderApp()
    // jsdom lays nothing out: the main area is given the height a 640 px window leaves it.
    let mainHeight = 574
    Object.defineProperty(screen.getByRole('main'), 'clientHeight', { configurable: true, get: () => mainHeight })
    const tableBox = () => screen.getByTestId('table-box') as HTMLElement
    fireEvent.mouseDown(screen.getByTestId('table-splitter'), { clientX: 500, clientY: 350 })
    fireEvent.mouseMove(window, { clientX: 500, clientY: 2000 })
    fireEvent.mouseUp(window)
    // 574 less 16 px of padding, the 4 px splitter and the log's 80 px.
    expect(tableBox().style.height).toBe('474px')
    mainHeight = 374
    act(() => {
      window.dispatchEvent(new Event('resize'))
    })
    expect(tableBox().style.height).toBe('274px')
  })

  it('the table box is clamped again when its area shrinks without a window resize (the update banner)', async () => {
    const observers: { callback: () => void; target?: Element }[] = []
    vi.stubGlobal(
      'ResizeObserver',
      class {
        entry: { callback: () => void; target?: Element }
        constructor(callback: () => void) {
          this.entry = { callback }
          observers.push(this.entry)
        }
        observe(target: Element) {
          this.entry.target = target
        }
        disconnect() {
          this.entry.target = undefined
        }
      },
    )
    try {
      installFakeShell()
      await renderApp()
      let mainHeight = 574
      const main = screen.getByRole('main')
      Object.defineProperty(main, 'clientHeight', { configurable: true, get: () => mainHeight })
      const tableBox = () => screen.getByTestId('table-box') as HTMLElement
      fireEvent.mouseDown(screen.getByTestId('table-splitter'), { clientX: 500, clientY: 350 })
      fireEvent.mouseMove(window, { clientX: 500, clientY: 2000 })
      fireEvent.mouseUp(window)
      expect(tableBox().style.height).toBe('474px')
      mainHeight = 534
      act(() => {
        for (const observer of observers) if (observer.target === main) observer.callback()
      })
      expect(tableBox().style.height).toBe('434px')
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('uses tabs below 768 px and restores the sidebar at its width above', async () => {
    installFakeShell()
    await renderApp()
    fireEvent.mouseDown(screen.getByTestId('sidebar-splitter'), { clientX: 260, clientY: 0 })
    fireEvent.mouseMove(window, { clientX: 300, clientY: 0 })
    fireEvent.mouseUp(window)
    act(() => {
      window.innerWidth = 767
      window.dispatchEvent(new Event('resize'))
    })
    expect(screen.queryByRole('complementary')).toBeNull()
    expect(screen.queryByTestId('sidebar-splitter')).toBeNull()
    expect(screen.queryByRole('table')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Data' }))
    expect(tableRows()).toHaveLength(16)
    fireEvent.click(screen.getByRole('button', { name: 'Log' }))
    expect(screen.getByText('Communication log will appear here')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Server' }))
    fireEvent.click(screen.getAllByRole('button', { name: 'Client' })[0])
    expect(screen.getByRole('button', { name: 'Connect', pressed: true })).toBeTruthy()
    act(() => {
      window.innerWidth = 768
      window.dispatchEvent(new Event('resize'))
    })
    expect((screen.getByRole('complementary') as HTMLElement).style.width).toBe('300px')
  })
})

describe('ignored and stale answers', () => {
  const browsed = [{ node_id: 'ns=3;s=Speed', name: 'Speed', data_type: 'Double' }]

  it('a failing disconnect is ignored', async () => {
    installFakeShell({
      browse_nodes: () => browsed,
      disconnect: () => {
        throw 'Not connected'
      },
    })
    await renderApp()
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    click('Connect')
    await settle()
    click('Disconnect')
    await settle()
    expect(logLines().slice(-1)).toEqual([['──', 'Disconnected']])
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy()
  })

  it('drops a read answer that arrives after its poll was replaced or stopped', async () => {
    const answers: Array<ReturnType<typeof deferred>> = []
    const browse = deferred()
    installFakeShell({
      browse_nodes: () => browse.promise,
      read_tags: () => {
        const answer = deferred()
        answers.push(answer)
        return answer.promise
      },
    })
    await renderApp()
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    click('Connect')
    await settle()
    browse.resolve(browsed)
    await settle()
    // The first read went out with the default tags; the browsed list's waits for its answer,
    // which is not shown against the browsed list.
    expect(answers).toHaveLength(1)
    answers[0].resolve(DEFAULT_TAGS.map((tag) => ({ node_id: tag.node_id, name: tag.name, value: 1, timestamp: NOW })))
    await settle()
    expect(answers).toHaveLength(2)
    expect(tableRows()).toEqual([['ns=3;s=Speed', 'Speed', 'Double', '—']])
    answers[1].resolve([{ node_id: 'ns=3;s=Speed', name: 'Speed', value: 2, timestamp: NOW }])
    await settle()
    expect(tableRows()).toEqual([['ns=3;s=Speed', 'Speed', 'Double', '2']])

    await advance(1000)
    click('Disconnect')
    await settle()
    answers.at(-1)!.resolve([{ node_id: 'ns=3;s=Speed', name: 'Speed', value: 3, timestamp: NOW }])
    await settle()
    expect(tableRows()).toHaveLength(16)
    expect(tableRows()[0][3]).toBe('—')
  })

  it('drops a server read that arrives after the server stopped', async () => {
    const answer = deferred()
    installFakeShell({ server_start: () => 'opc.tcp://localhost:4840', server_read_nodes: () => answer.promise })
    await renderApp()
    click('Start Server')
    await settle()
    await advance(500)
    click('Stop Server')
    await settle()
    answer.resolve([serverNode(0, 185.4)])
    await settle()
    expect(tableRows()).toHaveLength(16)
  })

  it('drops a server read of an earlier run that arrives after the server was started again', async () => {
    const answers: Array<ReturnType<typeof deferred>> = []
    installFakeShell({
      server_start: () => 'opc.tcp://localhost:4840',
      server_read_nodes: () => {
        const answer = deferred()
        answers.push(answer)
        return answer.promise
      },
    })
    await renderApp()
    click('Start Server')
    await settle()
    await advance(500)
    click('Stop Server')
    await settle()
    click('Start Server')
    await settle()
    answers[0].resolve([serverNode(0, 185.4)])
    await settle()
    expect(tableRows()).toHaveLength(16)
    await advance(500)
    answers[1].resolve([serverNode(0, 186)])
    await settle()
    expect(tableRows()).toEqual([['ns=2;s=Reactor.Temperature', 'Temperature', 'Double', '186']])
  })

  it.each([
    ['the live check finds nothing', null, []],
    ['the live check answers first', { version: '1.0.3' }, ['Update available: v1.0.3']],
  ])('only the live update check shows an offer (StrictMode runs it twice): %s', async (_, live, banners) => {
    const checks: Array<ReturnType<typeof deferred>> = []
    installFakeShell({
      'plugin:updater|check': () => {
        const check = deferred()
        checks.push(check)
        return check.promise
      },
    })
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    )
    await settle()
    expect(checks).toHaveLength(2)
    checks[1].resolve(live)
    await settle()
    checks[0].resolve({ version: '9.9.9' })
    await settle()
    expect(screen.queryAllByRole('status').map((banner) => banner.firstChild!.textContent)).toEqual(banners)
  })
})

describe('texts and gestures in the window', () => {
  it('the status bar reads Disconnected, or Connected with 0ms and 0 polls', async () => {
    installFakeShell({ server_start: () => 'opc.tcp://localhost:4840' })
    await renderApp()
    const bar = () => screen.getByTestId('status-bar')
    expect(
      within(bar())
        .getAllByText(/./)
        .map((part) => part.textContent),
    ).toEqual(['Disconnected'])
    click('Start Server')
    await settle()
    expect(
      within(bar())
        .getAllByText(/./)
        .map((part) => part.textContent),
    ).toEqual(['Connected', '0ms', '0 polls'])
  })

  it("the status bar shows the active mode's last round trip and its polls answered since the start", async () => {
    const after = (ms: number, value: unknown) => new Promise((resolve) => setTimeout(() => resolve(value), ms))
    const reading = DEFAULT_TAGS.map((tag) => ({ node_id: tag.node_id, name: tag.name, value: 1, timestamp: NOW }))
    installFakeShell({
      server_start: () => 'opc.tcp://localhost:4840',
      server_read_nodes: () => after(37, [serverNode(0, 185.4)]),
      browse_nodes: () => {
        throw 'no browse'
      },
      read_tags: () => after(120, reading),
    })
    await renderApp()
    const bar = () =>
      within(screen.getByTestId('status-bar'))
        .getAllByText(/./)
        .map((part) => part.textContent)
    click('Start Server')
    await settle()
    await advance(500)
    expect(bar()).toEqual(['Connected', '0ms', '0 polls'])
    await advance(37)
    expect(bar()).toEqual(['Connected', '37ms', '1 polls'])
    await advance(500)
    expect(bar()).toEqual(['Connected', '37ms', '2 polls'])

    // Client mode tells of the client's polls, which begin with the connection.
    fireEvent.click(screen.getByRole('button', { name: 'Client' }))
    expect(bar()).toEqual(['Connected', '0ms', '0 polls'])
    click('Connect')
    await settle()
    await advance(119)
    expect(bar()).toEqual(['Connected', '0ms', '0 polls'])
    await advance(1)
    expect(bar()).toEqual(['Connected', '120ms', '1 polls'])
    await advance(1000)
    expect(bar()).toEqual(['Connected', '120ms', '2 polls'])

    // A server started again counts from nothing.
    fireEvent.click(screen.getByRole('button', { name: 'Server' }))
    await settle()
    click('Stop Server')
    await settle()
    expect(bar()).toEqual(['Disconnected'])
    click('Start Server')
    await settle()
    expect(bar()).toEqual(['Connected', '0ms', '0 polls'])
    await advance(537)
    expect(bar()).toEqual(['Connected', '37ms', '1 polls'])
  })

  it('an export from the log panel logs its file name', async () => {
    URL.createObjectURL = vi.fn(() => 'blob:log')
    URL.revokeObjectURL = vi.fn()
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
    installFakeShell({ server_start: () => 'opc.tcp://localhost:4840' })
    await renderApp()
    click('Start Server')
    await settle()
    for (const saved of ['quorvane-log-2025-03-01T09-05-03.csv', 'quorvane-log-2025-03-01T09-05-03 (1).csv']) {
      click('Export')
      fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }))
      await settle()
      act(() => window.__quorvaneDownload!('blob:log', { saved }))
      await settle()
    }
    expect(logLines().slice(-2)).toEqual([
      ['──', 'Log exported to quorvane-log-2025-03-01T09-05-03.csv'],
      ['──', 'Log exported to quorvane-log-2025-03-01T09-05-03 (1).csv'],
    ])
  })

  it('a double-click on a cell copies it and leaves no dialog; one click opens it', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
    installFakeShell()
    await renderApp()
    const cell = screen.getByText('ns=2;s=Reactor.Level')
    fireEvent.click(cell, { detail: 1 })
    fireEvent.click(cell, { detail: 2 })
    fireEvent.doubleClick(cell, { detail: 2 })
    await advance(2000)
    expect(writeText).toHaveBeenCalledWith('ns=2;s=Reactor.Level')
    expect(screen.queryByRole('dialog')).toBeNull()
    fireEvent.click(cell, { detail: 1 })
    await advance(DEFAULT_DOUBLE_CLICK_MS)
    expect(screen.getByRole('dialog', { name: 'Write value' })).toBeTruthy()
  })

  it.each([
    ['the dimmed layer', (dialog: HTMLElement) => dialog.parentElement!],
    ['the dialog box', (dialog: HTMLElement) => within(dialog).getByText('Write Value')],
  ])('a second click that lands on %s after the wait copies the cell and closes the dialog', async (_, target) => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
    installFakeShell()
    await renderApp()
    fireEvent.click(screen.getByText('ns=2;s=Reactor.Level'), { detail: 1 })
    await advance(DEFAULT_DOUBLE_CLICK_MS)
    const landing = target(screen.getByRole('dialog', { name: 'Write value' }))
    fireEvent.click(landing, { detail: 2 })
    fireEvent.doubleClick(landing, { detail: 2 })
    await advance(2000)
    expect(writeText).toHaveBeenCalledWith('ns=2;s=Reactor.Level')
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it.each([
    ['a switch to client mode', () => fireEvent.click(screen.getByRole('button', { name: 'Client' }))],
    ['the table leaving the narrow layout', () => fireEvent.click(screen.getByRole('button', { name: 'Log' }))],
  ])('%s drops a row click still waiting', async (name, change) => {
    installFakeShell()
    await renderApp()
    if (name.includes('narrow')) {
      act(() => {
        window.innerWidth = 500
        window.dispatchEvent(new Event('resize'))
      })
      fireEvent.click(screen.getByRole('button', { name: 'Data' }))
    }
    fireEvent.click(screen.getByText('ns=2;s=Reactor.Level'), { detail: 1 })
    await advance(DEFAULT_DOUBLE_CLICK_MS / 2)
    change()
    await advance(DEFAULT_DOUBLE_CLICK_MS * 2)
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('the dialog title never wraps; a long node id gives way with an ellipsis and its full text as tooltip', async () => {
    installFakeShell()
    await renderApp()
    fireEvent.click(screen.getByText('ns=2;s=Reactor.Status.Running'), { detail: 1 })
    await advance(DEFAULT_DOUBLE_CLICK_MS)
    const title = screen.getByText('Write Value')
    expect(title.style.whiteSpace).toBe('nowrap')
    expect(title.style.flexShrink).toBe('0')
    const badge = screen.getByTestId('write-address')
    expect(badge.title).toBe('ns=2;s=Reactor.Status.Running')
    expect([badge.style.whiteSpace, badge.style.overflow, badge.style.textOverflow, badge.style.minWidth]).toEqual([
      'nowrap',
      'hidden',
      'ellipsis',
      '0px',
    ])
  })

  it('narrow layout: no control holds an inline minimum height below the 36 px rule', async () => {
    installFakeShell()
    await renderApp()
    act(() => {
      window.innerWidth = 500
      window.dispatchEvent(new Event('resize'))
    })
    click('Start Server')
    await settle()
    for (const tab of ['Server', 'Data', 'Log']) {
      // The tab bar comes after the side panel's own "Server" mode button.
      fireEvent.click(screen.getAllByRole('button', { name: tab }).at(-1)!)
      for (const control of document.querySelectorAll<HTMLElement>('button, input, select')) {
        expect(control.style.minHeight, control.outerHTML).toBe('')
      }
    }
  })

  it('the sidebar shows the column-resize cursor during either drag', async () => {
    installFakeShell()
    await renderApp()
    const sidebar = () => screen.getByRole('complementary') as HTMLElement
    for (const splitter of ['sidebar-splitter', 'table-splitter']) {
      fireEvent.mouseDown(screen.getByTestId(splitter), { clientX: 10, clientY: 10 })
      expect(sidebar().style.cursor).toBe('col-resize')
      fireEvent.mouseUp(window)
      expect(sidebar().style.cursor).toBe('')
    }
  })
})
