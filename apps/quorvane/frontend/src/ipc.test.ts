import { afterEach, describe, expect, it, vi } from 'vitest'
import { errorText, invoke, openChannel } from './ipc'

function installShell(reply: (message: string) => Promise<unknown>) {
  const postMessage = vi.fn(reply)
  window.webkit = { messageHandlers: { quorvane: { postMessage } } }
  return postMessage
}

afterEach(() => {
  delete window.webkit
})

describe('invoke', () => {
  it('posts the JSON text of the command with its arguments', async () => {
    const post = installShell(async () => '{"ok":true,"value":null}')
    await invoke('server_write_node', { nodeId: 'ns=2;s=A', value: Infinity, extra: undefined })
    expect(post).toHaveBeenCalledWith('{"cmd":"server_write_node","args":{"nodeId":"ns=2;s=A","value":null}}')
  })

  it('sends an empty object when no arguments are given', async () => {
    const post = installShell(async () => '{"ok":true,"value":[]}')
    await expect(invoke('server_read_nodes')).resolves.toEqual([])
    expect(post).toHaveBeenCalledWith('{"cmd":"server_read_nodes","args":{}}')
  })

  it.each([
    ['{"ok":true,"value":"opc.tcp://localhost:4840"}', { value: 'opc.tcp://localhost:4840' }],
    ['{"ok":true,"value":[{"node_id":"ns=2;s=A"}]}', { value: [{ node_id: 'ns=2;s=A' }] }],
    ['{"ok":false,"error":"Server already running"}', { error: 'Server already running' }],
    ['{"ok":false,"error":{"x":1}}', { error: '{"x":1}' }],
    ['not json', { error: 'Invalid reply from the shell for cmd' }],
    ['null', { error: 'Invalid reply from the shell for cmd' }],
    [42, { error: 'Invalid reply from the shell for cmd' }],
  ])('reply %j resolves or rejects with text', async (reply, expected) => {
    installShell(async () => reply)
    const outcome = invoke('cmd').then(
      (value) => ({ value }),
      (error) => ({ error }),
    )
    await expect(outcome).resolves.toEqual(expected)
  })

  it('rejects with the text of a failed post', async () => {
    installShell(async () => {
      throw new Error('handler gone')
    })
    await expect(invoke('connect')).rejects.toBe('handler gone')
  })

  it('rejects with a clear text outside the desktop shell', async () => {
    await expect(invoke('connect', {})).rejects.toBe('Cannot invoke connect: the desktop shell is not available')
  })
})

describe('channels', () => {
  it('routes events by channel id until closed', () => {
    const seen: unknown[] = []
    const first = openChannel((event) => seen.push(['first', event]))
    const second = openChannel((event) => seen.push(['second', event]))
    expect(first.id).not.toBe(second.id)
    window.__quorvaneChannel!(second.id, { event: 'Finished' })
    first.close()
    window.__quorvaneChannel!(first.id, { event: 'Started' })
    window.__quorvaneChannel!(999, { event: 'Started' })
    expect(seen).toEqual([['second', { event: 'Finished' }]])
  })
})

describe('errorText', () => {
  it.each([
    ['Not connected', 'Not connected'],
    [new Error('boom'), 'boom'],
    [42, '42'],
  ])('%j becomes %j', (input, text) => {
    expect(errorText(input)).toBe(text)
  })
})
