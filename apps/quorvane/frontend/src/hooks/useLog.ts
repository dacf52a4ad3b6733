import { useCallback, useState } from 'react'
import type { Direction, LogEntry } from '../types'

export type AddLog = (direction: Direction, message: string) => void

/** The communication log's entries, oldest first. */
export function useLog() {
  const [entries, setEntries] = useState<LogEntry[]>([])

  const addLog: AddLog = useCallback((direction, message) => {
    setEntries((previous) => [...previous, { timestamp: Date.now(), direction, message }])
  }, [])

  return { entries, addLog }
}
