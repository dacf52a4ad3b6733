import type { MouseEventHandler } from 'react'

export interface SplitterProps {
  /** "vertical" divides side by side and drags sideways; "horizontal" divides top from bottom. */
  orientation: 'vertical' | 'horizontal'
  label: string
  testId: string
  /** This splitter is being dragged. */
  active: boolean
  /** No splitter is being dragged. */
  idle: boolean
  onMouseDown: MouseEventHandler<HTMLDivElement>
}

/** A 4 px bar between two panes that a drag moves. */
export function Splitter({ orientation, label, testId, active, idle, onMouseDown }: SplitterProps) {
  const vertical = orientation === 'vertical'
  return (
    <div
      role="separator"
      aria-orientation={orientation}
      aria-label={label}
      data-testid={testId}
      className={idle ? 'qv-splitter-idle' : undefined}
      onMouseDown={onMouseDown}
      style={{
        flexShrink: 0,
        zIndex: 10,
        background: active ? 'var(--accent)' : undefined,
        ...(vertical ? { width: 4 } : { height: 4 }),
        cursor: vertical ? 'col-resize' : 'row-resize',
      }}
    />
  )
}
