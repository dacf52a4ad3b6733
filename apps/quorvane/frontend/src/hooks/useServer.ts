import { useEffect, useState } from 'react'
import { portOfUrl } from '../endpoint'
import { errorText, ignore, invoke } from '../ipc'
import { findTemplate } from '../templates'
import type { ServerNode } from '../types'
import { sameServerNodes } from '../values'
import type { AddLog } from './useLog'
import { usePollStats } from './usePollStats'

export const SERVER_POLL_MS = 500
export const SIM_INTERVAL_MS = 1000

/** The built-in server, its polled variables and the simulation that drives them. */
export function useServer(addLog: AddLog) {
  // The port field's text as typed; an empty field is port 0.
  const [portText, setPortText] = useState('4840')
  const port = portText === '' ? 0 : Number(portText)
  const [serverRunning, setServerRunning] = useState(false)
  // The port the running server listens on, from its start's answer: an empty field (port 0)
  // lets the system choose one.
  const [listeningPort, setListeningPort] = useState(0)
  const [serverNodes, setServerNodes] = useState<ServerNode[]>([])
  const [selectedTemplate, setSelectedTemplate] = useState('')
  const [simulating, setSimulating] = useState(false)
  const { stats: pollStats, answered } = usePollStats(serverRunning)

  // A stopped server shows no variables, also when a late answer arrives.
  if (!serverRunning && serverNodes.length > 0) setServerNodes([])

  // Server polling: first read one interval after the start, not at once.
  useEffect(() => {
    if (!serverRunning) return
    let live = true
    const timer = setInterval(() => {
      const sentAt = performance.now()
      invoke<ServerNode[]>('server_read_nodes', {})
        .then((nodes) => {
          if (!live || !Array.isArray(nodes)) return
          // An answer that shows nothing new keeps the rows as they are, so the table is not drawn again.
          setServerNodes((last) => (sameServerNodes(last, nodes) ? last : nodes))
          answered(sentAt)
        })
        .catch(ignore)
    }, SERVER_POLL_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [serverRunning, answered])

  const toggleServer = async () => {
    if (serverRunning) {
      await invoke('server_stop', {}).catch(ignore)
      if (simulating) {
        await invoke('sim_stop', {}).catch(ignore)
        setSimulating(false)
      }
      setServerRunning(false)
      addLog('info', 'Server stopped')
      return
    }
    try {
      const url = await invoke<string>('server_start', { port })
      setListeningPort(portOfUrl(url) ?? port)
      setServerRunning(true)
      addLog('info', `Server started: ${url}`)
    } catch (error) {
      addLog('error', `Server start failed: ${errorText(error)}`)
    }
  }

  const toggleSimulation = async () => {
    if (simulating) {
      await invoke('sim_stop', {})
      setSimulating(false)
      addLog('info', 'Simulation stopped')
      return
    }
    const template = findTemplate(selectedTemplate)
    if (!template) return
    // The server starts first so that the simulation drives its variables; a
    // failed start stops here rather than show a server that is not running.
    if (!serverRunning) {
      let listening: number
      try {
        listening = portOfUrl(await invoke<string>('server_start', { port })) ?? port
      } catch (error) {
        addLog('error', errorText(error))
        return
      }
      setListeningPort(listening)
      setServerRunning(true)
      addLog('info', `Server auto-started on port ${listening}`)
    }
    await invoke('sim_start', { profile: template, intervalMs: SIM_INTERVAL_MS })
    setSimulating(true)
    addLog('info', `Simulation started: ${template.name}`)
  }

  const chooseTemplate = (id: string) => {
    setSelectedTemplate(id)
    // A template change ends a running simulation; the new one is not started.
    if (simulating) toggleSimulation().catch(ignore)
  }

  return {
    listeningPort,
    portText,
    setPortText,
    serverRunning,
    serverNodes,
    pollStats,
    selectedTemplate,
    simulating,
    toggleServer,
    toggleSimulation,
    chooseTemplate,
  }
}
