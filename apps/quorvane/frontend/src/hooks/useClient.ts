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

/** The back end's mark of a read whose session or connection is gone: no later call can work. */
export const CONNECTION_LOST = 'Connection lost: '
const NOT_CONNECTED = 'Not connected'

/** Whether a failed read says the session is gone (the back end then holds no client either). */
export function sessionGone(text: string): boolean {
  return text.startsWith(CONNECTION_LOST) || text === NOT_CONNECTED
}

/** The client session: connecting, the browsed variables and their polled values. */
export function useClient(addLog: AddLog) {
  const [clientConnected, setClientConnected] = useState(false)
  const [connecting, setConnecting] = useState(false)
  // After a lost session the last values stay shown until the next connect or disconnect.
  const [keepLast, setKeepLast] = useState(false)
  const [browsedNodes, setBrowsedNodes] = useState<OpcUaNode[]>([])
  const [lastRead, setLastRead] = useState<TagRead>(NOTHING_READ)
  const { stats: pollStats, answered } = usePollStats(clientConnected)
  // Counts connects begun, turned away, disconnected and lost: only the latest attempt, neither
  // cancelled nor disconnected, may connect, browse, poll and log. The back end counts alike and
  // closes a turned-away attempt's late session itself, so a new attempt never waits for one.
  const attempt = useRef(0)
  // The poll that is out, if any: at most one at a time, also across a change of tag list.
  const pollOut = useRef<Promise<void> | null>(null)

  // Without a session there are no variables, also when a late browse answer arrives.
  const cleared = !clientConnected && !keepLast
  if (cleared && lastRead !== NOTHING_READ) setLastRead(NOTHING_READ)
  if (cleared && browsedNodes.length > 0) setBrowsedNodes([])

  const tags = tagsInUse(browsedNodes)
  // Values pair with the tags by position: values read for another list (the default tags, read
  // before the browse answered) are never shown against this one, which reads as not read yet.
  const clientValues = lastRead.tags === tags ? lastRead.values : NO_VALUES

  // Client polling, restarted with the tag list of the moment whenever the connection or the
  // browsed list changes. Answers of a stopped timer are dropped so that values never pair with
  // another list's tags.
  useEffect(() => {
    if (!clientConnected) return
    const session = attempt.current
    let live = true
    const pollTags = tagsInUse(browsedNodes)
    const lose = (text: string) => {
      attempt.current++
      addLog('error', text.startsWith(CONNECTION_LOST) ? text : CONNECTION_LOST + text)
      setKeepLast(true)
      setClientConnected(false)
      setConnecting(false)
    }
    const read = () => {
      // A tick that comes while the last poll is unanswered is skipped.
      if (!live || pollOut.current || session !== attempt.current) return
      const sentAt = performance.now()
      const poll: Promise<void> = invoke<OpcUaValue[]>('read_tags', { tags: pollTags })
        .then(
          (values) => {
            if (!live || session !== attempt.current || !Array.isArray(values)) return
            setLastRead({ tags: pollTags, values })
            answered(sentAt)
          },
          (error) => {
            if (session !== attempt.current) return
            const text = errorText(error)
            if (sessionGone(text)) lose(text)
            else addLog('error', text)
          },
        )
        .finally(() => {
          if (pollOut.current === poll) pollOut.current = null
        })
      pollOut.current = poll
    }
    // The first read of a new list goes as soon as the last list's poll has answered.
    const before = pollOut.current
    if (before) void before.then(read)
    else read()
    const timer = setInterval(read, CLIENT_POLL_MS)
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
    // A poll of an earlier session no longer holds back this one's.
    pollOut.current = null
    setKeepLast(false)
    setConnecting(true)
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
    // Turned away while under way: the disconnect or connect that did it ends this session.
    if (mine !== attempt.current) return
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
    setKeepLast(false)
    await invoke('disconnect', {}).catch(ignore)
    setClientConnected(false)
    setLastRead(NOTHING_READ)
    addLog('info', 'Disconnected')
  }

  const cancelConnect = () => {
    attempt.current++
    setConnecting(false)
    // The back end turns the connect away too, and closes its session should it succeed late.
    invoke('disconnect', {}).catch(ignore)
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
