import { useCallback, useEffect, useRef, useState } from 'react'

/** Whether a box scrolls at all and is scrolled to its end, so that its last line meets its bottom edge. */
export function isAtScrollEnd(box: { scrollTop: number; scrollHeight: number; clientHeight: number }): boolean {
  return box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight > box.scrollHeight - 1
}

/**
 * Follows whether the scroll box given to the returned ref is scrolled to its end, as it scrolls
 * and as it or its content changes size.
 */
export function useAtScrollEnd<Box extends HTMLElement>() {
  const [atEnd, setAtEnd] = useState(false)
  const box = useRef<Box | null>(null)
  const check = useCallback(() => {
    if (box.current) setAtEnd(isAtScrollEnd(box.current))
  }, [])
  const observer = useRef<ResizeObserver | null>(null)
  const boxRef = useCallback(
    (element: Box | null) => {
      observer.current?.disconnect()
      observer.current = null
      box.current = element
      if (element && typeof ResizeObserver !== 'undefined') {
        observer.current = new ResizeObserver(check)
        observer.current.observe(element)
        for (const child of Array.from(element.children)) observer.current.observe(child)
      }
      check()
    },
    [check],
  )
  useEffect(() => () => observer.current?.disconnect(), [])
  return { boxRef, atEnd, onScroll: check }
}
