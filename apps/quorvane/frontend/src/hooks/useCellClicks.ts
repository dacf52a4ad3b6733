import { useEffect, useRef } from 'react'
import { doubleClickMs } from '../desktop'
import { countCellPress, repeatsPress, type CellPress } from '../presses'
import { usePressOf } from './usePressOf'

interface ClickState {
  /** The last press on a cell, with its count. */
  last?: CellPress
  /** The single click waiting for a second one. */
  timer?: ReturnType<typeof setTimeout>
  /** Once a single click is reported, the next click anywhere decides whether it was one. */
  stopWatching?: () => void
}

function cancelClick(state: ClickState): void {
  clearTimeout(state.timer)
  state.timer = undefined
  state.stopWatching?.()
  state.stopWatching = undefined
}

/**
 * Single and double clicks on the cells of a table. A single click is reported only once the
 * desktop's double-click time has passed without a second press: otherwise the first click of a
 * double-click would open what the single click opens, and the second would land on it.
 */
export function useCellClicks(scope?: string) {
  const pressOf = usePressOf()
  const clicks = useRef<ClickState>({})
  // A click still waiting when the rows come to stand for something else is dropped.
  useEffect(() => {
    const state = clicks.current
    return () => cancelClick(state)
  }, [scope])

  // A second press that reaches the page only after the single click was reported (a busy machine
  // delivers it late) still belongs to the double-click, wherever it lands now.
  const watchForSecondClick = (first: CellPress, onLateSecond: () => void) => {
    const onClick = (event: MouseEvent) => {
      cancelClick(clicks.current)
      if (!repeatsPress(first.press, pressOf(event), event.detail, doubleClickMs())) return
      event.stopPropagation()
      onLateSecond()
    }
    // After the presses' own listener, so that this click's press is known.
    document.addEventListener('click', onClick, true)
    clicks.current.stopWatching = () => document.removeEventListener('click', onClick, true)
  }

  /**
   * Counts a click on `cell` as the desktop counts presses (1 for a single click, 2 for the second
   * of a double-click) and cancels any click still waiting.
   */
  const count = (event: React.MouseEvent, cell: string): number => {
    cancelClick(clicks.current)
    const last = countCellPress(clicks.current.last, cell, pressOf(event), event.detail, doubleClickMs())
    clicks.current.last = last
    return last.count
  }

  /**
   * Reports the click just counted as single once the double-click time has passed without a
   * second press; calls `onLateSecond` instead if its second press comes after that.
   */
  const waitForSecond = (onSingle: () => void, onLateSecond: () => void) => {
    const first = clicks.current.last
    if (!first) return
    clicks.current.timer = setTimeout(() => {
      clicks.current.timer = undefined
      onSingle()
      watchForSecondClick(first, onLateSecond)
    }, doubleClickMs())
  }

  return { count, waitForSecond }
}
