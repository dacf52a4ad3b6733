import type { ReactNode } from 'react'

/** What both the wide and the narrow layout arrange, each in its own way. */
export interface BodyPanes {
  sidePanel: ReactNode
  table: ReactNode
  log: ReactNode
  statusBar: ReactNode
}
