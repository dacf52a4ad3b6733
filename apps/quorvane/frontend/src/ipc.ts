// Thin layer over the desktop shell's invoke primitive. The shell answers
// every message with a JSON text: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Failures reach callers as plain error texts.

interface ShellMessage {
  cmd: string
  args: unknown
}

interface ShellHandler {
  /** Takes the JSON text of a message: a text reaches the shell as it is, an object is copied. */
  postMessage(message: string): Promise<unknown>
}

interface ShellReply {
  ok?: unknown
  value?: unknown
  error?: unknown
}

export type ChannelHandler = (event: unknown) => void

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quorvane?: ShellHandler } }
    __quorvaneChannel?: (channelId: number, event: unknown) => void
    __quorvaneDownload?: (url: string, outcome: unknown) => void
  }
}

function shellHandler(): ShellHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.quorvane
}

/** Swallows the failure of a call whose outcome the page deliberately leaves unreported. */
export const ignore = () => {}

/** Turns whatever a failed call rejected with into the text the page shows. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String(error)
}

/**
 * Invokes a shell command with one argument object. The arguments travel as
 * JSON would carry them: undefined members vanish and non-finite numbers
 * become null.
 */
export async function invoke<T>(cmd: string, args: object = {}): Promise<T> {
  const handler = shellHandler()
  if (!handler) {
    throw `Cannot invoke ${cmd}: the desktop shell is not available`
  }
  const message: ShellMessage = { cmd, args }
  let reply: unknown
  try {
    reply = await handler.postMessage(JSON.stringify(message))
  } catch (error) {
    throw errorText(error)
  }
  if (typeof reply !== 'string') {
    throw `Invalid reply from the shell for ${cmd}`
  }
  let parsed: ShellReply
  try {
    parsed = JSON.parse(reply) as ShellReply
  } catch {
    throw `Invalid reply from the shell for ${cmd}`
  }
  if (parsed === null || typeof parsed !== 'object') {
    throw `Invalid reply from the shell for ${cmd}`
  }
  if (parsed.ok === true) return parsed.value as T
  throw typeof parsed.error === 'string' ? parsed.error : JSON.stringify(parsed.error ?? null)
}

/**
 * Asks the shell to move the window with the mouse button that is down now.
 * Outside the desktop shell, or when the shell cannot move it, nothing
 * happens: a title bar that does not drag is no error worth showing.
 */
export function startWindowDrag(): void {
  invoke<null>('window.start_drag').catch(() => undefined)
}

// Progress channels: the shell reports events of a long-running call by
// calling window.__quorvaneChannel(channelId, event).
const channels = new Map<number, ChannelHandler>()
let nextChannelId = 1

function installChannelDispatcher(): void {
  if (typeof window === 'undefined' || window.__quorvaneChannel) return
  window.__quorvaneChannel = (channelId, event) => {
    channels.get(channelId)?.(event)
  }
}

export interface Channel {
  id: number
  close(): void
}

export function openChannel(handler: ChannelHandler): Channel {
  installChannelDispatcher()
  const id = nextChannelId++
  channels.set(id, handler)
  return { id, close: () => void channels.delete(id) }
}

// Downloads: the shell picks the file's name (a name already taken in the folder gets a number)
// and reports it by calling window.__quorvaneDownload(url, {saved: name} or {failed: why}).
const downloads = new Map<string, { resolve: (fileName: string) => void; reject: (error: string) => void }>()

function installDownloadDispatcher(): void {
  if (typeof window === 'undefined' || window.__quorvaneDownload) return
  window.__quorvaneDownload = (url, outcome) => {
    const waiting = downloads.get(url)
    if (!waiting) return
    downloads.delete(url)
    const { saved, failed } = (outcome ?? {}) as { saved?: unknown; failed?: unknown }
    if (typeof saved === 'string') waiting.resolve(saved)
    else waiting.reject(typeof failed === 'string' ? failed : 'the download was not saved')
  }
}

/**
 * The name of the file that the download of `url`, begun with the name `suggested`, was saved
 * under; rejects with the reason when it was not saved. Outside the desktop shell the browser
 * names the file itself and the suggested name is all the page can tell.
 */
export function savedFileName(url: string, suggested: string): Promise<string> {
  if (!shellHandler()) return Promise.resolve(suggested)
  installDownloadDispatcher()
  return new Promise((resolve, reject) => downloads.set(url, { resolve, reject }))
}
