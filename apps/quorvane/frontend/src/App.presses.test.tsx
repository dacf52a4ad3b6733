// Presses as a person makes them in the window: double-clicks that the web view reports as two
// single clicks, and double-clicks on the toggles whose label changes under the pointer.

import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { App } from './App'
import { DEFAULT_DOUBLE_CLICK_MS } from './desktop'
import { deferred, installFakeShell } from './test/fakeShell'
import { pressOn } from './test/pointer'

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms)
  })
}

const button = (name: string) => screen.getByRole('button', { name })

// A press held 60 ms, the next 80 ms after its release: a double-click's presses lie 140 ms apart.
const PRESS_GAP = 140
// Where the presses before a gesture land, each at a place of its own.
let elsewhere = 1000
const pressElsewhere = (target: Element) => pressOn(target, { x: (elsewhere += 10) })

beforeEach(() => {
  vi.useFakeTimers()
  Object.defineProperty(window, 'innerWidth', { configurable: true, writable: true, value: 1024 })
})

function withClipboard() {
  const writeText = vi.fn().mockResolvedValue(undefined)
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
  return writeText
}

describe('a double-click on a cell soon after another click', () => {
  const CELL = 'ns=2;s=Reactor.Level'

  // What a person did just before; what it copied itself is left out of the count.
  const before: Array<[string, () => Promise<void>]> = [
    [
      'a click on a caption',
      async () => {
        pressElsewhere(screen.getByText('Device Template'))
      },
    ],
    [
      'clicking Write',
      async () => {
        pressElsewhere(screen.getByText('ns=2;s=Reactor.Pressure'))
        await advance(DEFAULT_DOUBLE_CLICK_MS)
        const dialog = screen.getByRole('dialog', { name: 'Write value' })
        fireEvent.change(within(dialog).getByRole('textbox'), { target: { value: '2.5' } })
        pressElsewhere(within(dialog).getByRole('button', { name: 'Write' }))
      },
    ],
    [
      'copying a log line',
      async () => {
        pressElsewhere(button('Start Server'))
        await advance(0)
        pressElsewhere(screen.getByTestId('log-line'))
      },
    ],
  ]

  describe.each(before)('after %s', (_, happen) => {
    it.each([110, 250, 380])('starting %d ms after it copies the cell and opens no dialog', async (gap) => {
      const writeText = withClipboard()
      installFakeShell({ server_start: () => 'opc.tcp://localhost:4840' })
      render(<App />)
      await advance(0)
      await happen()
      await advance(0)
      const copiedBefore = writeText.mock.calls.length
      await advance(gap)
      // The web view counts neither press as a double-click's.
      const cell = screen.getByText(CELL)
      pressOn(cell, { x: 300, detail: 1 })
      await advance(PRESS_GAP)
      pressOn(cell, { x: 300, detail: 1 })
      await advance(2000)
      expect(writeText.mock.calls.slice(copiedBefore)).toEqual([[CELL]])
      expect(screen.queryByRole('dialog')).toBeNull()
    })
  })

  it.each([80, PRESS_GAP])(
    'two double-clicks on neighbouring cells, %d ms between presses, copy one cell, then the other',
    async (gap) => {
      const writeText = withClipboard()
      installFakeShell()
      render(<App />)
      await advance(0)
      const cells = ['ns=2;s=Reactor.Level', 'Level', 'ns=2;s=Reactor.AgitatorSpeed', 'AgitatorSpeed']
      const presses: Array<[string, number]> = [
        [cells[0], 100],
        [cells[0], 100],
        [cells[2], 130],
        [cells[2], 130],
      ]
      for (const [text, y] of presses) {
        pressOn(screen.getByText(text), { x: 100, y, detail: 1 })
        await advance(gap)
      }
      await advance(2000)
      expect(writeText.mock.calls).toEqual([[cells[0]], [cells[2]]])
      expect(screen.queryByRole('dialog')).toBeNull()
    },
  )
})

describe('a second press on a toggle whose label changed under the pointer', () => {
  const TOGGLE_COMMANDS = ['server_start', 'server_stop', 'sim_start', 'sim_stop', 'connect', 'disconnect']

  interface Toggle {
    /** Brings the toggle to its first label. */
    setUp: () => Promise<void>
    first: string
    /** The label it shows once the first press is answered, at the same place. */
    second: string
    /** The commands the first press sends, and those a second press on the new label adds. */
    sends: string[]
    again: string[]
  }

  const chooseTemplate = () =>
    fireEvent.change(screen.getByLabelText('Device template'), { target: { value: 'reactor' } })
  async function toClientMode() {
    pressElsewhere(button('Client'))
    await advance(0)
  }
  // The connect that ✕ turns away answers only when the test lets it.
  function holdConnect() {
    const held = deferred()
    held.promise.catch(() => {})
    return held
  }
  let heldConnect = holdConnect()

  const toggles: Array<[string, Toggle]> = [
    [
      'Start Server',
      {
        setUp: async () => {},
        first: 'Start Server',
        second: 'Stop Server',
        sends: ['server_start'],
        again: ['server_stop'],
      },
    ],
    [
      'Stop Server',
      {
        setUp: async () => {
          pressElsewhere(button('Start Server'))
        },
        first: 'Stop Server',
        second: 'Start Server',
        sends: ['server_stop'],
        again: ['server_start'],
      },
    ],
    [
      'Start Simulation',
      {
        setUp: async () => {
          chooseTemplate()
        },
        first: 'Start Simulation',
        second: 'Stop Simulation',
        sends: ['server_start', 'sim_start'],
        again: ['sim_stop'],
      },
    ],
    [
      'Stop Simulation',
      {
        setUp: async () => {
          chooseTemplate()
          pressElsewhere(button('Start Simulation'))
        },
        first: 'Stop Simulation',
        second: 'Start Simulation',
        sends: ['sim_stop'],
        again: ['sim_start'],
      },
    ],
    [
      'Connect',
      { setUp: toClientMode, first: 'Connect', second: 'Disconnect', sends: ['connect'], again: ['disconnect'] },
    ],
    [
      'Disconnect',
      {
        setUp: async () => {
          await toClientMode()
          pressElsewhere(button('Connect'))
        },
        first: 'Disconnect',
        second: 'Connect',
        sends: ['disconnect'],
        again: ['connect'],
      },
    ],
    [
      '✕ beside a connect under way',
      {
        setUp: async () => {
          await toClientMode()
          heldConnect = holdConnect()
          pressElsewhere(button('Connect'))
        },
        first: 'Cancel connection',
        second: 'Connect',
        // ✕ turns the connect under way away in the back end too.
        sends: ['disconnect'],
        again: ['connect'],
      },
    ],
  ]

  describe.each(toggles)('%s', (_, toggle) => {
    // Presses the toggle, and again at the same place `gap` ms later; answers the commands sent.
    async function pressTwice(gap: number) {
      let held = false
      const shell = installFakeShell({
        server_start: () => 'opc.tcp://localhost:4840',
        connect: () => (toggle.first === 'Cancel connection' && !held ? ((held = true), heldConnect.promise) : null),
        browse_nodes: () => [{ node_id: 'ns=3;s=Speed', name: 'Speed', data_type: 'Double' }],
      })
      render(<App />)
      await advance(0)
      await toggle.setUp()
      await advance(1000)
      const sentBefore = shell.calls.length
      pressOn(button(toggle.first), { x: 130, y: 200, detail: 1 })
      await advance(gap)
      pressOn(button(toggle.second), { x: 130, y: 200, detail: 1 })
      heldConnect.reject('turned away')
      await advance(1000)
      return shell
        .commands()
        .slice(sentBefore)
        .filter((cmd) => TOGGLE_COMMANDS.includes(cmd))
    }

    it.each([80, 250, DEFAULT_DOUBLE_CLICK_MS - 1])(
      'a second press %d ms after the first sends nothing',
      async (gap) => {
        expect(await pressTwice(gap)).toEqual(toggle.sends)
        expect(button(toggle.second)).toBeTruthy()
      },
    )

    it.each([DEFAULT_DOUBLE_CLICK_MS, 600])('a second press %d ms after the first acts', async (gap) => {
      expect(await pressTwice(gap)).toEqual([...toggle.sends, ...toggle.again])
      expect(button(toggle.first === 'Cancel connection' ? 'Disconnect' : toggle.first)).toBeTruthy()
    })
  })
})
