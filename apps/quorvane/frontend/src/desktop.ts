// What the desktop shell tells the page about the desktop's own settings.

declare global {
  interface Window {
    /** The desktop's double-click time in milliseconds, set by the shell before the page's scripts run. */
    __quorvaneDoubleClickMs?: number
  }
}

/** GTK's default double-click time, for a page shown outside the shell. */
export const DEFAULT_DOUBLE_CLICK_MS = 400

/** How long two clicks may lie apart and still count as a double-click on this desktop. */
export function doubleClickMs(): number {
  const ms = typeof window === 'undefined' ? undefined : window.__quorvaneDoubleClickMs
  return typeof ms === 'number' && Number.isFinite(ms) && ms > 0 ? ms : DEFAULT_DOUBLE_CLICK_MS
}
