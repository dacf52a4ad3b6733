import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fakeShell'
import { TitleBar } from './TitleBar'

afterEach(() => {
  delete window.webkit
})

function renderBar() {
  const onInfo = vi.fn()
  const { container } = render(<TitleBar title="Quorvane" onInfo={onInfo} />)
  const bar = container.querySelector('[data-drag-region]')
  if (!bar) throw new Error('the title bar has no drag region')
  return { bar, onInfo }
}

async function settle() {
  await act(async () => {
    await Promise.resolve()
  })
}

describe('drag region', () => {
  const cases: { name: string; target: () => Element; button: number; drags: boolean }[] = [
    { name: 'the bare bar', target: () => document.querySelector('[data-drag-region]')!, button: 0, drags: true },
    { name: 'the title text', target: () => screen.getByText('Quorvane'), button: 0, drags: true },
    { name: 'the Info button', target: () => screen.getByRole('button', { name: 'Info' }), button: 0, drags: false },
    {
      name: "the buttons' group",
      target: () => screen.getByRole('button', { name: 'Info' }).parentElement!,
      button: 0,
      drags: false,
    },
    { name: 'the bar with the middle button', target: () => screen.getByText('Quorvane'), button: 1, drags: false },
    { name: 'the bar with the right button', target: () => screen.getByText('Quorvane'), button: 2, drags: false },
  ]

  it.each(cases)(
    'a mouse-down on $name (button $button) moves the window: $drags',
    async ({ target, button, drags }) => {
      const shell = installFakeShell()
      renderBar()
      fireEvent.mouseDown(target(), { button })
      await settle()
      expect(shell.callsOf('window.start_drag')).toHaveLength(drags ? 1 : 0)
      expect(shell.calls).toHaveLength(drags ? 1 : 0)
    },
  )

  it('a click on Info still opens the dialog and moves nothing', async () => {
    const shell = installFakeShell()
    const { onInfo } = renderBar()
    const info = screen.getByRole('button', { name: 'Info' })
    fireEvent.mouseDown(info, { button: 0 })
    fireEvent.click(info)
    await settle()
    expect(onInfo).toHaveBeenCalledTimes(1)
    expect(shell.calls).toEqual([])
  })

  it('a refused or missing shell is ignored', async () => {
    const unhandled = vi.fn()
    process.on('unhandledRejection', unhandled)
    try {
      installFakeShell({
        'window.start_drag': () => {
          throw 'no mouse button is held on the window'
        },
      })
      const { bar } = renderBar()
      fireEvent.mouseDown(bar, { button: 0 })
      delete window.webkit
      fireEvent.mouseDown(bar, { button: 0 })
      await settle()
      await new Promise((resolve) => setTimeout(resolve, 0))
      expect(unhandled).not.toHaveBeenCalled()
    } finally {
      process.off('unhandledRejection', unhandled)
    }
  })
})
