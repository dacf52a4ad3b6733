import { describe, expect, it } from 'vitest'
import { clampTableHeight } from './useLayout'

describe('clampTableHeight', () => {
  // The room is what the table box, the 4 px splitter and the log share.
  it.each([
    [300, 558, 300],
    [580, 558, 474],
    [474, 558, 474],
    [40, 558, 80],
    [300, 200, 116],
    [300, 100, 80],
    [2080, undefined, 2080],
    [10, undefined, 80],
  ])('%d px in a room of %s px gives %d px', (height, room, clamped) => {
    expect(clampTableHeight(height, room)).toBe(clamped)
  })
})
