// Which presses of the mouse button make one multi-click, by the desktop's rule: the next press
// within the double-click time, at the same place. The web view's own count (`detail`) is not
// enough: it reports 1 for both presses of a double-click that starts soon after another click.

/** A press of the mouse button: its event's time stamp in milliseconds, and where it was in the viewport. */
export interface Press {
  at: number
  x: number
  y: number
}

/** How far from the first press a second one may land and still repeat it: GTK's default double-click distance. */
export const DOUBLE_CLICK_DISTANCE_PX = 5

/** Whether `next` lands within the double-click time after `first`: before that time has run out. */
export function withinDoubleClickTime(first: Press, next: Press, doubleClickMs: number): boolean {
  const gap = next.at - first.at
  return gap >= 0 && gap < doubleClickMs
}

/**
 * Whether `next` is a later press of the multi-click that `first` began: within the double-click
 * time and distance, or counted so by the web view (`reported`, its `detail`), which counts by the
 * desktop's clock and so holds however late a busy machine hands the press to the page.
 */
export function repeatsPress(first: Press | undefined, next: Press, reported: number, doubleClickMs: number): boolean {
  if (reported >= 2) return true
  if (!first || !withinDoubleClickTime(first, next, doubleClickMs)) return false
  return Math.hypot(next.x - first.x, next.y - first.y) <= DOUBLE_CLICK_DISTANCE_PX
}

/** A press on a table cell, and how many presses in a row on that cell it makes. */
export interface CellPress {
  cell: string
  press: Press
  count: number
}

/**
 * Counts a press on `cell`: one more than the last press when that was on the same cell within
 * the double-click time, and at least what the web view reported for it. A press on another cell
 * begins a new count, whatever the web view says: the desktop counts presses at one place.
 */
export function countCellPress(
  last: CellPress | undefined,
  cell: string,
  press: Press,
  reported: number,
  doubleClickMs: number,
): CellPress {
  if (!last || last.cell !== cell) return { cell, press, count: 1 }
  const counted = withinDoubleClickTime(last.press, press, doubleClickMs) ? last.count + 1 : 1
  return { cell, press, count: Math.max(counted, reported) }
}
