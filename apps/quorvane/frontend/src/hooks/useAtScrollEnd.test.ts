import { describe, expect, it } from 'vitest'
import { isAtScrollEnd } from './useAtScrollEnd'

describe('isAtScrollEnd', () => {
  // A box 300 px high; scroll positions may fall between whole pixels.
  it.each([
    [0, 431, false],
    [130, 431, false],
    [131, 431, true],
    [130.5, 431, true],
    [0, 300, false],
    [0, 200, false],
  ])('scrolled to %d px of %d px: %s', (scrollTop, scrollHeight, atEnd) => {
    expect(isAtScrollEnd({ scrollTop, scrollHeight, clientHeight: 300 })).toBe(atEnd)
  })
})
