// Records that cross between the page and the back end, and the page's own
// shared records.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue }

export interface OpcUaConfig {
  endpoint_url: string
  security_policy: string
  security_mode: string
  username: string
  password: string
  poll_interval_ms: number
}

export interface OpcUaNode {
  node_id: string
  name: string
  data_type: string
}

export interface OpcUaValue {
  node_id?: string
  name?: string
  value?: JsonValue
  timestamp?: number
}

/** One object of the `server_read_nodes` answer. */
export interface ServerNode {
  node_id?: string
  name?: string
  data_type?: string
  value?: JsonValue
  timestamp?: number
}

export interface SimRegisterDef {
  nodeId: string
  name: string
  dataType: string
  base: number
  variance: number
  noise: number
  period: number
  min?: number
  max?: number
  isBool: boolean
}

export interface SimDeviceProfile {
  id: string
  name: string
  description: string
  registers: SimRegisterDef[]
}

export type Mode = 'server' | 'client'

export type Direction = 'tx' | 'rx' | 'info' | 'error'

export interface LogEntry {
  timestamp: number
  direction: Direction
  message: string
}

export interface NodeRow {
  nodeId: string
  browseName: string
  dataType: string
  value: string
}

export interface WriteTarget {
  id: string
  value: string
  dataType: string
}
