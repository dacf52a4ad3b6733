import { vi } from 'vitest'

export interface ShellCall {
  cmd: string
  args: Record<string, unknown>
}

/** A handler answers with a value or throws/rejects with the error text. */
export type CommandHandler = (args: Record<string, unknown>) => unknown

/**
 * Installs a stand-in for the desktop shell's message handler. Commands
 * without a handler answer null; the update check answers null unless given.
 */
export function installFakeShell(handlers: Record<string, CommandHandler> = {}) {
  const calls: ShellCall[] = []
  const postMessage = vi.fn(async (text: string) => {
    const message = JSON.parse(text) as ShellCall
    calls.push({ cmd: message.cmd, args: message.args })
    const handler = handlers[message.cmd]
    try {
      const value = handler ? await handler(message.args) : null
      return JSON.stringify({ ok: true, value: value ?? null })
    } catch (error) {
      return JSON.stringify({ ok: false, error: String(error) })
    }
  })
  window.webkit = { messageHandlers: { quorvane: { postMessage } } }
  return {
    calls,
    handlers,
    /** Calls of one command, in order. */
    callsOf: (cmd: string) => calls.filter((call) => call.cmd === cmd),
    commands: () => calls.map((call) => call.cmd),
  }
}

/** A promise whose settlement the test controls. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
