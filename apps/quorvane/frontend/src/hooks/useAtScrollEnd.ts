import { useCallback, useEffect, useRef, useState } from 'react'

interface ScrollBox {
  scrollTop: number
  scrollHeight: number
  clientHeight: number
}

/** Whether a box's content is taller than the box, so that it scrolls and shows a scroll bar. */
export function scrollsVertically(box: ScrollBox): boolean {
  return box.scrollHeight > box.clientHeight
}

/** Whether a box scrolls at all and is scrolled to its end, so that its last line meets its bottom edge. */
export function isAtScrollEnd(box: ScrollBox): boolean {
  return scrollsVertically(box) && box.scrollTop + box.clientHeight > box.scrollHeight - 1
}

/**
 * Follows whether the scroll box given to the returned ref scrolls at all and whether it is
 * scrolled to its end, as it scrolls and as it or its content changes size.
 */
export function useAtScrollEnd<Box extends HTMLElement>() {
  const [state, setState] = useState({ scrolls: false, atEnd: false })
  const box = useRef<Box | null>(null)
  const check = useCallback(() => {
    const element = box.current
    if (!element) return
    const scrolls = scrollsVertically(element)
    const atEnd = isAtScrollEnd(element)
    setState((last) => (last.scrolls === scrolls && last.atEnd === atEnd ? last : { scrolls, atEnd }))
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
  return { boxRef, ...state, onScroll: check }
}
