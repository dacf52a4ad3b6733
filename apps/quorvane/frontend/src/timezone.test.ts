import { describe, expect, it } from 'vitest'

describe('test time zone', () => {
  it('is not UTC, so clock and file-name tests tell local time from UTC', () => {
    expect(new Date(Date.UTC(2025, 2, 1, 9, 5, 3)).getHours()).not.toBe(9)
  })
})
