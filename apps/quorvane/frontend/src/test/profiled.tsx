import { Profiler, createElement, memo, type ComponentType } from 'react'

interface MemoType {
  $$typeof?: symbol
  type?: ComponentType<object>
  compare?: (a: object, b: object) => boolean
}

/**
 * The component `component` with a Profiler around what it renders, which calls `counted` once
 * for every commit in which the component or anything inside it rendered. A memo component keeps
 * its memo outside the Profiler: a Profiler whose props are new counts a commit even when
 * everything below it bailed out, so one outside the memo would count every render of the parent.
 */
export function profiled<P extends object>(component: ComponentType<P>, id: string, counted: () => void) {
  const memoType = component as unknown as MemoType
  const isMemo = memoType.$$typeof === Symbol.for('react.memo')
  const inner = (isMemo ? memoType.type : component) as ComponentType<P>
  const Profiled = (props: P) => (
    <Profiler id={id} onRender={counted}>
      {createElement(inner, props)}
    </Profiler>
  )
  return (isMemo ? memo(Profiled, memoType.compare) : Profiled) as unknown as ComponentType<P>
}
