import { useState } from 'react'
import { errorText, invoke } from '../ipc'
import type { Mode, OpcUaNode, OpcUaValue, WriteTarget } from '../types'
import { convertWriteValue, valueText } from '../values'
import type { AddLog } from './useLog'

/** The variable the write dialog is open for, and the write of its new value. */
export function useWriteTarget(mode: Mode, addLog: AddLog) {
  const [writeTarget, setWriteTarget] = useState<WriteTarget | null>(null)

  const submitWrite = async (text: string, type: string) => {
    const target = writeTarget
    if (!target) return
    const value = convertWriteValue(text, type)
    if (mode === 'server') {
      await invoke('server_write_node', { nodeId: target.id, value }).catch((error) =>
        addLog('error', errorText(error)),
      )
      addLog('tx', `Write ${valueText(value)} to ${target.id} (server)`)
    } else {
      const tag: OpcUaNode = { node_id: target.id, name: '', data_type: target.dataType }
      const written: OpcUaValue = { node_id: target.id, name: '', value, timestamp: Date.now() }
      await invoke('write_tag', { tag, value: written }).catch((error) => addLog('error', errorText(error)))
      addLog('tx', `Write ${valueText(value)} to ${target.id}`)
    }
    // A dialog opened since (after a cancel) is another target and stays open.
    setWriteTarget((current) => (current === target ? null : current))
  }

  const closeWrite = () => setWriteTarget(null)

  return { writeTarget, openWrite: setWriteTarget, closeWrite, submitWrite }
}
