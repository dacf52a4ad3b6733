import { describe, expect, it } from 'vitest'
import { buildCsv, clipboardText, exportFileName, formatClockTime, formatClockTimeMs, matchingEntries } from './log'
import type { LogEntry } from './types'

const at = (h: number, m: number, s: number, ms = 0) => new Date(2025, 2, 1, h, m, s, ms).getTime()

describe('clock formats', () => {
  it.each([
    [at(14, 5, 9, 123), '14:05:09', '14:05:09.123'],
    [at(0, 0, 0, 7), '00:00:00', '00:00:00.007'],
    [at(23, 59, 59, 999), '23:59:59', '23:59:59.999'],
    [at(9, 30, 0, 50), '09:30:00', '09:30:00.050'],
  ])('%i reads %s / %s in local time', (timestamp, clock, clockMs) => {
    expect(formatClockTime(timestamp)).toBe(clock)
    expect(formatClockTimeMs(timestamp)).toBe(clockMs)
  })
})

const entries: LogEntry[] = [
  { timestamp: at(14, 5, 9, 123), direction: 'info', message: 'Server started: opc.tcp://localhost:4840' },
  { timestamp: at(14, 5, 10, 4), direction: 'tx', message: 'Write "a,b" to ns=2;s=X' },
  { timestamp: at(14, 5, 11, 0), direction: 'error', message: 'line one\nline two' },
]

describe('CSV export', () => {
  it('writes the header, then one line per entry with the message quoted', () => {
    expect(buildCsv(entries)).toBe(
      [
        'Timestamp,Direction,Message',
        '14:05:09.123,──,"Server started: opc.tcp://localhost:4840"',
        '14:05:10.004,TX,"Write ""a,b"" to ns=2;s=X"',
        '14:05:11.000,✗,"line one\nline two"',
      ].join('\n'),
    )
  })

  it('holds only the header when nothing matches', () => {
    expect(buildCsv(matchingEntries(entries, 'rx'))).toBe('Timestamp,Direction,Message')
  })

  it.each([
    ['2025-03-01T09:05:03.456Z', 'quorvane-log-2025-03-01T09-05-03.csv'],
    ['1999-12-31T23:59:59.999Z', 'quorvane-log-1999-12-31T23-59-59.csv'],
  ])('a file exported at %s is named %s', (iso, name) => {
    expect(exportFileName(new Date(iso))).toBe(name)
  })
})

describe('clipboard text', () => {
  it('joins time, label and message by blanks and lines by line feeds', () => {
    expect(clipboardText(entries.slice(0, 2))).toBe(
      '14:05:09 ── Server started: opc.tcp://localhost:4840\n14:05:10 TX Write "a,b" to ns=2;s=X',
    )
  })

  it('filters by direction, or not at all', () => {
    expect(matchingEntries(entries, null)).toBe(entries)
    expect(matchingEntries(entries, 'tx').map((entry) => entry.direction)).toEqual(['tx'])
  })
})
