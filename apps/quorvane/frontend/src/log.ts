import type { Direction, LogEntry } from './types'

export const LOG_VIEW_LIMIT = 500

export const DIRECTION_STYLES: Record<Direction, { color: string; label: string }> = {
  tx: { color: 'var(--accent)', label: 'TX' },
  rx: { color: 'var(--success)', label: 'RX' },
  info: { color: 'var(--text-muted)', label: '──' },
  error: { color: 'var(--danger)', label: '✗' },
}

export const EXPORT_FILE_PREFIX = 'quorvane-log-'

// h23 keeps midnight at 00 (plain hour12:false writes 24 in en-US).
const clockFormat = new Intl.DateTimeFormat('en-US', {
  hourCycle: 'h23',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
})

export function formatClockTime(timestamp: number): string {
  return clockFormat.format(new Date(timestamp))
}

export function formatClockTimeMs(timestamp: number): string {
  const ms = new Date(timestamp).getMilliseconds()
  return `${formatClockTime(timestamp)}.${String(ms).padStart(3, '0')}`
}

export function labelOf(direction: Direction): string {
  return DIRECTION_STYLES[direction]?.label ?? direction
}

export function matchingEntries(entries: LogEntry[], filter: Direction | null): LogEntry[] {
  return filter === null ? entries : entries.filter((entry) => entry.direction === filter)
}

/** One entry as it goes to the clipboard. */
export function entryLine(entry: LogEntry): string {
  return `${formatClockTime(entry.timestamp)} ${labelOf(entry.direction)} ${entry.message}`
}

export function clipboardText(entries: LogEntry[]): string {
  return entries.map(entryLine).join('\n')
}

function csvField(text: string): string {
  return `"${text.replaceAll('"', '""')}"`
}

export function buildCsv(entries: LogEntry[]): string {
  const lines = ['Timestamp,Direction,Message']
  for (const entry of entries) {
    lines.push(`${formatClockTimeMs(entry.timestamp)},${labelOf(entry.direction)},${csvField(entry.message)}`)
  }
  return lines.join('\n')
}

/** Export file name with the UTC date and time to the second, colons as hyphens. */
export function exportFileName(now: Date): string {
  const stamp = now.toISOString().slice(0, 19).replaceAll(':', '-')
  return `${EXPORT_FILE_PREFIX}${stamp}.csv`
}
