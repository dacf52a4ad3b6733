import { fireEvent } from '@testing-library/react'

export interface PressOptions {
  /** The web view's count for the press (`detail`). */
  detail?: number
  /** Where it lands in the viewport. */
  x?: number
  y?: number
  /** Its time stamp, when the press is handed to the page later than it was made; else now. */
  at?: number
}

function mouseEvent(type: string, { detail = 1, x = 0, y = 0, at }: PressOptions): MouseEvent {
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, detail, clientX: x, clientY: y, button: 0 })
  if (at !== undefined) Object.defineProperty(event, 'timeStamp', { value: at })
  return event
}

/** One press of the mouse button on `target` as the web view hands it over: down, up, click. */
export function pressOn(target: Element, options: PressOptions = {}): void {
  for (const type of ['mousedown', 'mouseup', 'click']) fireEvent(target, mouseEvent(type, options))
}
