import { invoke, openChannel } from './ipc'

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

export interface AvailableUpdate {
  version: string
  notes?: string
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>
}

/** Asks the update endpoint for a newer version; null when none is offered. */
export async function checkForUpdate(): Promise<AvailableUpdate | null> {
  const found = await invoke<{ version?: unknown; notes?: unknown } | null>('plugin:updater|check', {})
  if (found === null || typeof found !== 'object') return null
  return {
    version: String(found.version ?? ''),
    notes: typeof found.notes === 'string' ? found.notes : undefined,
    async downloadAndInstall(onEvent) {
      const channel = openChannel((event) => onEvent(event as DownloadEvent))
      try {
        await invoke<null>('plugin:updater|download_and_install', { channel: channel.id })
      } finally {
        channel.close()
      }
    },
  }
}

export async function restartApp(): Promise<void> {
  await invoke<null>('plugin:process|restart', {})
}

/** Drives the progress text through one download: percentages only when the total is known. */
export function createProgressTracker(setProgress: (text: string) => void): (event: DownloadEvent) => void {
  let total = 0
  let received = 0
  return (event) => {
    switch (event.event) {
      case 'Started':
        total = event.data?.contentLength ?? 0
        break
      case 'Progress':
        received += event.data?.chunkLength ?? 0
        if (total > 0) setProgress(`Downloading... ${Math.round((received / total) * 100)}%`)
        break
      case 'Finished':
        setProgress('Installing...')
        break
    }
  }
}
