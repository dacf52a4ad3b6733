import { useCallback, useEffect, useRef, useState } from 'react'

export const NARROW_WIDTH = 768
export const SIDEBAR_MIN = 180
export const SIDEBAR_MAX = 400
export const TABLE_MIN = 80
/** The least height the log keeps below the table box. */
export const LOG_MIN = 80
export const SPLITTER_SIZE = 4

export type MobileTab = 'connect' | 'data' | 'log'
export type Splitter = 'left' | 'table'
export type StartDrag = (splitter: Splitter) => (event: React.MouseEvent) => void

interface DragStart {
  x: number
  y: number
  sidebarWidth: number
  tableHeight: number
}

function isNarrowWindow(): boolean {
  return window.innerWidth < NARROW_WIDTH
}

/**
 * The table box's height held at least at its minimum and, when the room that the table box,
 * the splitter and the log share is known, at most what leaves the log its minimum.
 */
export function clampTableHeight(height: number, room?: number): number {
  const most = room === undefined ? Infinity : room - SPLITTER_SIZE - LOG_MIN
  return Math.max(TABLE_MIN, Math.min(height, most))
}

/** The content height of the area that holds the table box and the log; unknown while it is not laid out. */
function roomOf(area: HTMLElement | null): number | undefined {
  if (!area || area.clientHeight === 0) return undefined
  const style = getComputedStyle(area)
  return area.clientHeight - (parseFloat(style.paddingTop) || 0) - (parseFloat(style.paddingBottom) || 0)
}

/** The window's layout: wide or narrow, the splitters' positions and the narrow layout's tab. */
export function useLayout() {
  const [isNarrow, setIsNarrow] = useState(isNarrowWindow)
  const [mobileTab, setMobileTab] = useState<MobileTab>('connect')
  const [sidebarWidth, setSidebarWidth] = useState(260)
  const [tableHeight, setTableHeight] = useState(300)
  const [dragging, setDragging] = useState<Splitter | null>(null)
  const dragStart = useRef<DragStart>({ x: 0, y: 0, sidebarWidth: 0, tableHeight: 0 })
  const mainArea = useRef<HTMLElement | null>(null)

  const areaObserver = useRef<ResizeObserver | null>(null)

  // The table box's limit follows the room it shares with the log: a new window height, the
  // update banner taking its strip, or the wide layout coming back clamps it again.
  const reclampTable = useCallback(() => {
    const room = roomOf(mainArea.current)
    if (room !== undefined) setTableHeight((height) => clampTableHeight(height, room))
  }, [])
  const mainAreaRef = useCallback(
    (area: HTMLElement | null) => {
      areaObserver.current?.disconnect()
      areaObserver.current = null
      mainArea.current = area
      if (area && typeof ResizeObserver !== 'undefined') {
        areaObserver.current = new ResizeObserver(reclampTable)
        areaObserver.current.observe(area)
      }
      reclampTable()
    },
    [reclampTable],
  )

  useEffect(() => {
    const onResize = () => {
      setIsNarrow(isNarrowWindow())
      reclampTable()
    }
    window.addEventListener('resize', onResize)
    return () => window.removeEventListener('resize', onResize)
  }, [reclampTable])

  // Splitter drags follow the pointer anywhere in the window.
  useEffect(() => {
    if (dragging === null) return
    const onMove = (event: MouseEvent) => {
      const start = dragStart.current
      if (dragging === 'left') {
        const width = start.sidebarWidth + (event.clientX - start.x)
        setSidebarWidth(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, width)))
      } else {
        setTableHeight(clampTableHeight(start.tableHeight + (event.clientY - start.y), roomOf(mainArea.current)))
      }
    }
    const onUp = () => setDragging(null)
    window.addEventListener('mousemove', onMove)
    window.addEventListener('mouseup', onUp)
    return () => {
      window.removeEventListener('mousemove', onMove)
      window.removeEventListener('mouseup', onUp)
    }
  }, [dragging])

  const startDrag: StartDrag = (splitter) => (event) => {
    event.preventDefault()
    dragStart.current = { x: event.clientX, y: event.clientY, sidebarWidth, tableHeight }
    setDragging(splitter)
  }

  return { isNarrow, mobileTab, setMobileTab, sidebarWidth, tableHeight, dragging, startDrag, mainAreaRef }
}
