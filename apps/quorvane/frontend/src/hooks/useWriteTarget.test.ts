import { act, renderHook } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { Mode } from '../types'
import { deferred, installFakeShell } from '../test/fakeShell'
import { useWriteTarget } from './useWriteTarget'

describe('useWriteTarget', () => {
  // Two presses can come before the page has drawn the disabled button: the hook itself takes
  // the second one as the same write.
  it.each([
    ['server', 'server_write_node'],
    ['client', 'write_tag'],
  ])('submitWrite twice in one tick sends one command in %s mode', async (mode, command) => {
    const answer = deferred()
    const shell = installFakeShell({ [command]: () => answer.promise })
    const addLog = vi.fn()
    const { result } = renderHook(() => useWriteTarget(mode as Mode, addLog))
    act(() => result.current.openWrite({ id: 'ns=2;s=Reactor.Level', value: '72.5', dataType: 'Double' }))
    const { submitWrite } = result.current
    await act(async () => {
      void submitWrite('73', 'float64')
      void submitWrite('73', 'float64')
    })
    expect(shell.callsOf(command)).toHaveLength(1)
    await act(async () => answer.resolve(null))
    expect(addLog.mock.calls.filter(([direction]) => direction === 'tx')).toHaveLength(1)
    expect(result.current.writeTarget).toBeNull()
  })

  // What leaves the page for a 64-bit variable is the typed integer's decimal text, exactly, and
  // the log says what was sent.
  it.each([
    ['9007199254740993', 'Int64', '9007199254740993'],
    ['-9223372036854775808', 'Int64', '-9223372036854775808'],
    ['18446744073709551615', 'UInt64', '18446744073709551615'],
    ['+0042', 'UInt64', '42'],
  ])('%j for a client %s variable is sent as %j', async (text, dataType, sent) => {
    const shell = installFakeShell()
    const addLog = vi.fn()
    const { result } = renderHook(() => useWriteTarget('client', addLog))
    act(() => result.current.openWrite({ id: 'ns=1;s=Demo.Wide', value: '0', dataType }))
    await act(async () => result.current.submitWrite(text, 'float64'))
    const [call] = shell.callsOf('write_tag')
    expect(call.args).toMatchObject({
      tag: { node_id: 'ns=1;s=Demo.Wide', data_type: dataType },
      value: { value: sent },
    })
    expect(addLog).toHaveBeenCalledWith('tx', `Write ${sent} to ns=1;s=Demo.Wide`)
  })
})
