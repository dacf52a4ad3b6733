import { describe, expect, it } from 'vitest'
import { installFakeShell } from './test/fakeShell'
import { checkForUpdate, createProgressTracker, type DownloadEvent } from './updater'

function track(events: DownloadEvent[]): string[] {
  const texts: string[] = []
  const onEvent = createProgressTracker((text) => texts.push(text))
  events.forEach(onEvent)
  return texts
}

describe('download progress', () => {
  it.each<[string, DownloadEvent[], string[]]>([
    [
      'three equal chunks of a known total',
      [
        { event: 'Started', data: { contentLength: 300 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Finished' },
      ],
      ['Downloading... 33%', 'Downloading... 67%', 'Downloading... 100%', 'Installing...'],
    ],
    [
      'an unannounced total',
      [
        { event: 'Started', data: { contentLength: null } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Finished' },
      ],
      ['Installing...'],
    ],
    [
      'halves rounded upward',
      [
        { event: 'Started', data: { contentLength: 200 } },
        { event: 'Progress', data: { chunkLength: 1 } },
      ],
      ['Downloading... 1%'],
    ],
  ])('%s', (_name, events, texts) => {
    expect(track(events)).toEqual(texts)
  })
})

describe('checkForUpdate', () => {
  it('answers null when no update is offered', async () => {
    installFakeShell({ 'plugin:updater|check': () => null })
    await expect(checkForUpdate()).resolves.toBeNull()
  })

  it('downloads through a channel that receives the progress events', async () => {
    const shell = installFakeShell({
      'plugin:updater|check': () => ({ version: '1.0.3', notes: 'Fixes' }),
      'plugin:updater|download_and_install': (args) => {
        window.__quorvaneChannel!(args.channel as number, { event: 'Started', data: { contentLength: 10 } })
        window.__quorvaneChannel!(args.channel as number, { event: 'Finished' })
        return null
      },
    })
    const update = await checkForUpdate()
    expect(update).toMatchObject({ version: '1.0.3', notes: 'Fixes' })
    const seen: DownloadEvent[] = []
    await update!.downloadAndInstall((event) => seen.push(event))
    expect(seen).toEqual([{ event: 'Started', data: { contentLength: 10 } }, { event: 'Finished' }])
    expect(shell.callsOf('plugin:updater|download_and_install')[0].args).toEqual({ channel: expect.any(Number) })
    expect(shell.callsOf('plugin:updater|check')[0].args).toEqual({})
  })
})
