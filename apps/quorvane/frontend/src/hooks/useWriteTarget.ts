import { useRef, useState } from 'react'
import { errorText, invoke } from '../ipc'
import type { Mode, OpcUaNode, OpcUaValue, WriteTarget } from '../types'
import { convertWriteValue, valueText } from '../values'
import type { AddLog } from './useLog'

interface OpenWrite {
  target: WriteTarget
  /** The mode the dialog was opened in: its write goes there, whatever the mode is by then. */
  mode: Mode
}

/** The variable the write dialog is open for, and the write of its new value. */
export function useWriteTarget(mode: Mode, addLog: AddLog) {
  const [open, setOpen] = useState<OpenWrite | null>(null)
  // The target whose write is under way; its dialog takes no second press.
  const [writing, setWriting] = useState<WriteTarget | null>(null)
  // The same, for presses that come before the page has drawn the disabled button.
  const inFlight = useRef<WriteTarget | null>(null)

  // The dialog names a variable of one mode: a change of mode, by whatever path, closes it.
  if (open && open.mode !== mode) setOpen(null)

  const writeTarget = open?.target ?? null

  const submitWrite = async (text: string, type: string) => {
    if (!open || inFlight.current === open.target) return
    const { target } = open
    inFlight.current = target
    setWriting(target)
    const value = convertWriteValue(text, type, target.dataType)
    if (open.mode === 'server') {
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
    if (inFlight.current === target) inFlight.current = null
    setWriting((current) => (current === target ? null : current))
    // A dialog opened since (after a cancel) is another target and stays open.
    setOpen((current) => (current?.target === target ? null : current))
  }

  const openWrite = (target: WriteTarget) => setOpen({ target, mode })
  const closeWrite = () => setOpen(null)

  return {
    writeTarget,
    writing: writeTarget !== null && writing === writeTarget,
    openWrite,
    closeWrite,
    submitWrite,
  }
}
