import { useEffect, useState } from 'react'
import { ignore } from '../ipc'
import { checkForUpdate, createProgressTracker, restartApp } from '../updater'

export interface UpdateOffer {
  version: string
  install: () => Promise<void>
}

/** The update offered at start, and the progress of its installation. */
export function useUpdateOffer() {
  const [offer, setOffer] = useState<UpdateOffer | null>(null)
  const [progress, setProgress] = useState<string | null>(null)

  // Update check, once at start; no answer, or a failure, shows nothing.
  useEffect(() => {
    let live = true
    checkForUpdate()
      .then((update) => {
        if (!update || !live) return
        setOffer({
          version: update.version,
          install: async () => {
            setProgress('Downloading...')
            await update.downloadAndInstall(createProgressTracker(setProgress))
            setProgress(null)
            setOffer(null)
            await restartApp()
          },
        })
      })
      .catch(ignore)
    return () => {
      live = false
    }
  }, [])

  const dismiss = () => setOffer(null)

  return { offer, progress, dismiss }
}
