import { useCallback, useState } from 'react'

export interface PollStats {
  /** Round trip of the last answered poll, in whole milliseconds. */
  latencyMs: number
  /** Polls answered since polling began. */
  polls: number
}

export const NO_POLLS: PollStats = { latencyMs: 0, polls: 0 }

/** What the status bar tells of one poll loop; it starts from nothing whenever the loop is not running. */
export function usePollStats(running: boolean) {
  const [stats, setStats] = useState<PollStats>(NO_POLLS)
  if (!running && stats !== NO_POLLS) setStats(NO_POLLS)

  /** Counts one answer to a poll sent when performance.now() read `sentAt`. */
  const answered = useCallback((sentAt: number) => {
    const latencyMs = Math.round(performance.now() - sentAt)
    setStats((last) => ({ latencyMs, polls: last.polls + 1 }))
  }, [])

  return { stats, answered }
}
