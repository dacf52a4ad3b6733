import { useCallback, useEffect, useRef } from 'react'
import type { Press } from '../presses'

type AnyMouseEvent = MouseEvent | React.MouseEvent

function pressOfEvent(event: MouseEvent): Press {
  return { at: event.timeStamp, x: event.clientX, y: event.clientY }
}

/**
 * The press that began a click: when and where the button went down, which is what the desktop's
 * double-click time counts from. A click no press began (a key, a script) counts as its own press.
 * The presses are taken on the document, before the page's own handlers and after the window's.
 */
export function usePressOf(): (click: AnyMouseEvent) => Press {
  // The press waiting for its click, and the click being handled with the press that began it.
  const pending = useRef<Press | undefined>(undefined)
  const current = useRef<{ click: MouseEvent; press: Press } | undefined>(undefined)
  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      pending.current = pressOfEvent(event)
    }
    const onClick = (event: MouseEvent) => {
      current.current = pending.current && { click: event, press: pending.current }
      pending.current = undefined
    }
    document.addEventListener('mousedown', onPress, true)
    document.addEventListener('click', onClick, true)
    return () => {
      document.removeEventListener('mousedown', onPress, true)
      document.removeEventListener('click', onClick, true)
    }
  }, [])
  return useCallback((click: AnyMouseEvent) => {
    const native = 'nativeEvent' in click ? click.nativeEvent : click
    const paired = current.current
    return paired?.click === native ? paired.press : pressOfEvent(native)
  }, [])
}
