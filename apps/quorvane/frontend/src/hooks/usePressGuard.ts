import { useCallback, useRef } from 'react'
import { doubleClickMs } from '../desktop'
import { repeatsPress, type Press } from '../presses'
import { usePressOf } from './usePressOf'

/**
 * The presses of a toggle, a button whose label and action change under the pointer once its
 * press is answered (Connect and Disconnect): `acts(event)` answers whether a press acts. A press
 * that repeats the one that last acted, as the second press of a double-click does, acts not and
 * keeps its default action (a form's submission) from happening too.
 */
export function usePressGuard(): (event: React.MouseEvent) => boolean {
  const pressOf = usePressOf()
  const lastActed = useRef<Press | undefined>(undefined)
  return useCallback(
    (event: React.MouseEvent) => {
      const press = pressOf(event)
      if (repeatsPress(lastActed.current, press, event.detail, doubleClickMs())) {
        event.preventDefault()
        return false
      }
      lastActed.current = press
      return true
    },
    [pressOf],
  )
}
