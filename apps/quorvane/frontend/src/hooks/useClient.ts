import { useEffect, useRef, useState } from 'react'
import type { FieldValue } from '../components/ConnectionForm'
import { errorText, ignore, invoke } from '../ipc'
import type { OpcUaConfig, OpcUaNode, OpcUaValue } from '../types'
import { tagsInUse } from '../values'
import type { AddLog } from './useLog'
import { usePollStats } from './usePollStats'

export const CLIENT_POLL_MS = 1000

/** The answer of a poll, with the tag list it was read for. */
interface TagRead {
  tags: OpcUaNode[]
  values: OpcUaValue[]
}
const NOTHING_READ: TagRead = { tags: [], values: [] }
const NO_VALUES: OpcUaValue[] = []

/** The client session: connecting, the browsed variables and their polled values. */
export function useClient(addLog: AddLog) {
  const [clientConnected, setClientConnected] = useState(false)
  const [connecting, setConnecting] = useState(false)
  const [browsedNodes, setBrowsedNodes] = useState<OpcUaNode[]>([])
  const [lastRead, setLastRead] = useState<TagRead>(NOTHING_READ)
  const { stats: pollStats, answered } = usePollStats(clientConnected)
  const clientTimer = useRef<ReturnType<typeof setInterval> | undefined>(undefined)
  // Counts connects begun, turned away and disconnected: only the latest attempt, neither
  // cancelled nor disconnected, may connect, browse and log.
  const attempt = useRef(0)
  // The back end holds one client: a connect turned away still runs there until it answers, and
  // its session is then closed again. The next connect waits for both, so that the late close
  // never ends the newer session, nor the late session takes its place.
  const previousAttempt = useRef<Promise<void>>(Promise.resolve())

  // Without a session there are no variables, also when a late browse answer arrives.
  if (!clientConnected && lastRead !== NOTHING_READ) setLastRead(NOTHING_READ)
  if (!clientConnected && browsedNodes.length > 0) setBrowsedNodes([])

  const tags = tagsInUse(browsedNodes)
  // Values pair with the tags by position: values read for another list (the default tags, read
  // before the browse answered) are never shown against this one, which reads as not read yet.
  const clientValues = lastRead.tags === tags ? lastRead.values : NO_VALUES

  // Client polling, restarted with the tag list of the moment whenever the
  // connection or the browsed list changes. Answers of a stopped timer are
  // dropped so that values never pair with another list's tags.
  useEffect(() => {
    clearInterval(clientTimer.current)
    clientTimer.current = undefined
    if (!clientConnected) return
    let live = true
    const pollTags = tagsInUse(browsedNodes)
    const read = () => {
      const sentAt = performance.now()
      invoke<OpcUaValue[]>('read_tags', { tags: pollTags })
        .then((values) => {
          if (!live || !Array.isArray(values)) return
          setLastRead({ tags: pollTags, values })
          answered(sentAt)
        })
        .catch((error) => addLog('error', errorText(error)))
    }
    read()
    const timer = setInterval(read, CLIENT_POLL_MS)
    clientTimer.current = timer
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [clientConnected, browsedNodes, addLog, answered])

  const connectClient = async (values: Record<string, FieldValue>) => {
    const config: OpcUaConfig = {
      endpoint_url: String(values.endpointUrl ?? ''),
      security_policy: 'None',
      security_mode: 'None',
      username: String(values.username ?? ''),
      password: String(values.password ?? ''),
      poll_interval_ms: CLIENT_POLL_MS,
    }
    const mine = ++attempt.current
    setConnecting(true)
    const before = previousAttempt.current
    let settled = () => {}
    previousAttempt.current = new Promise<void>((resolve) => (settled = resolve))
    try {
      await before
      if (mine !== attempt.current) return
      try {
        await invoke('connect', { config })
      } catch (error) {
        // A turned-away attempt's failure is not the current attempt's: it is not logged.
        if (mine !== attempt.current) return
        addLog('error', `Connection failed: ${errorText(error)}`)
        setClientConnected(false)
        setConnecting(false)
        return
      }
      if (mine !== attempt.current) {
        // Turned away while under way: the session it opened is closed again, and nothing more.
        await invoke('disconnect', {}).catch(ignore)
        return
      }
    } finally {
      settled()
    }
    setClientConnected(true)
    let browsed: { nodes: OpcUaNode[] } | { error: unknown }
    try {
      const nodes = await invoke<OpcUaNode[]>('browse_nodes', {})
      browsed = { nodes: Array.isArray(nodes) ? nodes : [] }
    } catch (error) {
      browsed = { error }
    }
    // Disconnected while the browse was out: its answer belongs to a session that is gone.
    if (mine !== attempt.current) return
    if ('nodes' in browsed) {
      setBrowsedNodes(browsed.nodes)
      addLog('info', `Discovered ${browsed.nodes.length} nodes via Browse`)
    } else {
      addLog('error', `Browse failed: ${errorText(browsed.error)}`)
      setBrowsedNodes([])
    }
    addLog('info', `Connected to ${config.endpoint_url}`)
    setConnecting(false)
  }

  const disconnectClient = async () => {
    attempt.current++
    setConnecting(false)
    clearInterval(clientTimer.current)
    clientTimer.current = undefined
    await invoke('disconnect', {}).catch(ignore)
    setClientConnected(false)
    setLastRead(NOTHING_READ)
    addLog('info', 'Disconnected')
  }

  const cancelConnect = () => {
    attempt.current++
    setConnecting(false)
  }

  return {
    clientConnected,
    connecting,
    clientValues,
    pollStats,
    tags,
    connectClient,
    disconnectClient,
    cancelConnect,
  }
}
