import { useEffect, useRef, useState } from 'react'

export const NARROW_WIDTH = 768
export const SIDEBAR_MIN = 180
export const SIDEBAR_MAX = 400
export const TABLE_MIN = 80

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

/** The window's layout: wide or narrow, the splitters' positions and the narrow layout's tab. */
export function useLayout() {
  const [isNarrow, setIsNarrow] = useState(isNarrowWindow)
  const [mobileTab, setMobileTab] = useState<MobileTab>('connect')
  const [sidebarWidth, setSidebarWidth] = useState(260)
  const [tableHeight, setTableHeight] = useState(300)
  const [dragging, setDragging] = useState<Splitter | null>(null)
  const dragStart = useRef<DragStart>({ x: 0, y: 0, sidebarWidth: 0, tableHeight: 0 })

  useEffect(() => {
    const onResize = () => setIsNarrow(isNarrowWindow())
    window.addEventListener('resize', onResize)
    return () => window.removeEventListener('resize', onResize)
  }, [])

  // Splitter drags follow the pointer anywhere in the window.
  useEffect(() => {
    if (dragging === null) return
    const onMove = (event: MouseEvent) => {
      const start = dragStart.current
      if (dragging === 'left') {
        const width = start.sidebarWidth + (event.clientX - start.x)
        setSidebarWidth(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, width)))
      } else {
        setTableHeight(Math.max(TABLE_MIN, start.tableHeight + (event.clientY - start.y)))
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

  return { isNarrow, mobileTab, setMobileTab, sidebarWidth, tableHeight, dragging, startDrag }
}
