import { useEffect, type RefObject } from 'react'

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

/**
 * Where Tab (or Shift+Tab when `backwards`) moves the focus so that it stays among `elements`,
 * or null where the browser's own move already stays among them.
 */
export function trappedFocus(
  elements: readonly HTMLElement[],
  active: Element | null,
  backwards: boolean,
): HTMLElement | null {
  if (elements.length === 0) return null
  const first = elements[0]
  const last = elements[elements.length - 1]
  const at = active ? elements.indexOf(active as HTMLElement) : -1
  if (at < 0) return backwards ? last : first
  if (backwards && at === 0) return last
  if (!backwards && at === elements.length - 1) return first
  return null
}

// Open modal boxes, the latest on top: only the top one holds the focus.
const openBoxes: Array<RefObject<HTMLElement | null>> = []

/**
 * Keeps the keyboard focus inside the box while it is shown, as a modal dialog does: Tab and
 * Shift+Tab cycle through its controls and never reach the page behind it. A box opened with
 * the focus elsewhere takes it, so that no key acts on a control it covers.
 */
export function useFocusTrap(box: RefObject<HTMLElement | null>) {
  useEffect(() => {
    openBoxes.push(box)
    const element = box.current
    if (element && !element.contains(document.activeElement)) element.focus({ preventScroll: true })
    const onKeyDown = (event: KeyboardEvent) => {
      // WebKitGTK names Shift+Tab (ISO_Left_Tab) "Unidentified"; its key code still says Tab.
      const tab = event.key === 'Tab' || event.code === 'Tab'
      if (!tab || openBoxes.at(-1) !== box || !box.current) return
      const elements = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE))
      const target = trappedFocus(elements, document.activeElement, event.shiftKey)
      if (target === null && elements.length > 0) return
      event.preventDefault()
      target?.focus()
    }
    document.addEventListener('keydown', onKeyDown, true)
    return () => {
      document.removeEventListener('keydown', onKeyDown, true)
      openBoxes.splice(openBoxes.indexOf(box), 1)
    }
  }, [box])
}
