import { describe, expect, it } from 'vitest'
import { DOUBLE_CLICK_DISTANCE_PX, countCellPress, repeatsPress, type CellPress, type Press } from './presses'

const MS = 400
const first: Press = { at: 1000, x: 50, y: 20 }
const press = (after: number, dx = 0, dy = 0): Press => ({ at: first.at + after, x: first.x + dx, y: first.y + dy })

describe('repeatsPress', () => {
  it.each<[string, Press, number, boolean]>([
    ['at once, at the same place', press(0), 1, true],
    ['just before the double-click time runs out', press(MS - 1), 1, true],
    ['as it runs out', press(MS), 1, false],
    ['later', press(MS + 200), 1, false],
    ['before the first press (another clock)', press(-1), 1, false],
    ['within the distance', press(100, 3, 4), 1, true],
    ['just beyond it', press(100, DOUBLE_CLICK_DISTANCE_PX, 1), 1, false],
    ['on the other side of the window', press(100, 300), 1, false],
    // The web view counts by the desktop's clock: its count holds for a press handed over late.
    ['late, and counted as a second by the web view', press(MS + 600), 2, true],
    ['elsewhere, and counted as a third by the web view', press(100, 300), 3, true],
  ])('a press %s: %s', (_, next, reported, repeats) => {
    expect(repeatsPress(first, next, reported, MS)).toBe(repeats)
  })

  it('without a first press only the web view can tell', () => {
    expect(repeatsPress(undefined, first, 1, MS)).toBe(false)
    expect(repeatsPress(undefined, first, 2, MS)).toBe(true)
  })
})

describe('countCellPress', () => {
  // Presses in turn: the cell, the time after the first press, the web view's count.
  const count = (presses: Array<[string, number, number]>) => {
    let last: CellPress | undefined
    return presses.map(([cell, after, reported]) => {
      last = countCellPress(last, cell, press(after), reported, MS)
      return last.count
    })
  }

  it.each<[string, Array<[string, number, number]>, number[]]>([
    [
      'a double-click the web view counts',
      [
        ['a', 0, 1],
        ['a', 140, 2],
      ],
      [1, 2],
    ],
    [
      'a double-click the web view reports as two single clicks',
      [
        ['a', 0, 1],
        ['a', 140, 1],
      ],
      [1, 2],
    ],
    [
      'a triple-click',
      [
        ['a', 0, 1],
        ['a', 140, 1],
        ['a', 280, 1],
      ],
      [1, 2, 3],
    ],
    [
      'two clicks further apart than the double-click time',
      [
        ['a', 0, 1],
        ['a', MS, 1],
      ],
      [1, 1],
    ],
    [
      'a press on the next cell within the time',
      [
        ['a', 0, 1],
        ['b', 140, 1],
      ],
      [1, 1],
    ],
    [
      'the same, counted on by the web view',
      [
        ['a', 0, 1],
        ['b', 140, 2],
      ],
      [1, 1],
    ],
    [
      'two quick double-clicks on neighbouring cells',
      [
        ['a', 0, 1],
        ['a', 140, 1],
        ['b', 280, 1],
        ['b', 420, 1],
      ],
      [1, 2, 1, 2],
    ],
    [
      'a second press handed over late that the web view counts',
      [
        ['a', 0, 1],
        ['a', MS + 600, 2],
      ],
      [1, 2],
    ],
    [
      'back on the first cell after another',
      [
        ['a', 0, 1],
        ['b', 100, 1],
        ['a', 200, 1],
      ],
      [1, 1, 1],
    ],
  ])('%s', (_, presses, counts) => {
    expect(count(presses)).toEqual(counts)
  })
})
