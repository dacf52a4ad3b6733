import { useEffect, useRef, useState } from 'react'
import type { FieldValue } from '../components/ConnectionForm'
import { errorText, ignore, invoke } from '../ipc'
import type { OpcUaConfig, OpcUaNode, OpcUaValue } from '../types'
import { tagsInUse } from '../values'
import type { AddLog } from './useLog'
import { usePollStats } from './usePollStats'

export const CLIENT_POLL_MS = 1000

/** The client session: connecting, the browsed variables and their polled values. */
export function useClient(addLog: AddLog) {
  const [clientConnected, setClientConnected] = useState(false)
  const [connecting, setConnecting] = useState(false)
  const [browsedNodes, setBrowsedNodes] = useState<OpcUaNode[]>([])
  const [clientValues, setClientValues] = useState<OpcUaValue[]>([])
  const { stats: pollStats, answered } = usePollStats(clientConnected)
  const clientTimer = useRef<ReturnType<typeof setInterval> | undefined>(undefined)
  // Counts connects begun and turned away: only the latest attempt, not cancelled, may connect.
  const attempt = useRef(0)
  // The back end holds one client: a connect turned away still runs there until it answers, and
  // its session is then closed again. The next connect waits for both, so that the late close
  // never ends the newer session, nor the late session takes its place.
  const previousAttempt = useRef<Promise<void>>(Promise.resolve())

  // Without a session there are no variables, also when a late browse answer arrives.
  if (!clientConnected && clientValues.length > 0) setClientValues([])
  if (!clientConnected && browsedNodes.length > 0) setBrowsedNodes([])

  const tags = tagsInUse(browsedNodes)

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
          setClientValues(values)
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
        addLog('error', `Connection failed: ${errorText(error)}`)
        if (mine === attempt.current) {
          setClientConnected(false)
          setConnecting(false)
        }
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
    try {
      const nodes = await invoke<OpcUaNode[]>('browse_nodes', {})
      const list = Array.isArray(nodes) ? nodes : []
      setBrowsedNodes(list)
      addLog('info', `Discovered ${list.length} nodes via Browse`)
    } catch (error) {
      addLog('error', `Browse failed: ${errorText(error)}`)
      setBrowsedNodes([])
    }
    addLog('info', `Connected to ${config.endpoint_url}`)
    setConnecting(false)
  }

  const disconnectClient = async () => {
    setConnecting(false)
    clearInterval(clientTimer.current)
    clientTimer.current = undefined
    await invoke('disconnect', {}).catch(ignore)
    setClientConnected(false)
    setClientValues([])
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
