import { DEFAULT_TAGS } from './templates'
import type { JsonValue, Mode, NodeRow, OpcUaNode, OpcUaValue, ServerNode, WriteTarget } from './types'

/** Placeholder of a row that has not been read yet. */
export const NOT_READ = '—'
/** Shown for a null value. */
export const NULL_VALUE = '-'

export const WRITE_TYPES: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'int16', label: 'Int16' },
  { value: 'uint16', label: 'UInt16' },
  { value: 'int32', label: 'Int32' },
  { value: 'uint32', label: 'UInt32' },
  { value: 'float32', label: 'Float32' },
  { value: 'float64', label: 'Float64' },
  { value: 'bool', label: 'Bool' },
  { value: 'string', label: 'String' },
]

/** A value as the table shows it: numbers by the ECMAScript rule, null as "-". */
export function valueText(value: JsonValue | undefined): string {
  if (value === null || value === undefined) return NULL_VALUE
  if (typeof value === 'string') return value
  if (typeof value === 'number' || typeof value === 'boolean') return String(value)
  return JSON.stringify(value)
}

/** The tag list that client polling reads and the client table shows. */
export function tagsInUse(browsedNodes: OpcUaNode[]): OpcUaNode[] {
  return browsedNodes.length > 0 ? browsedNodes : DEFAULT_TAGS
}

function placeholderRows(tags: OpcUaNode[]): NodeRow[] {
  return tags.map((tag) => ({ nodeId: tag.node_id, browseName: tag.name, dataType: tag.data_type, value: NOT_READ }))
}

/** Whether two answers of `server_read_nodes` fill the table alike, so that the older one can stay. */
export function sameServerNodes(a: ServerNode[], b: ServerNode[]): boolean {
  return (
    a.length === b.length &&
    a.every((x, i) => {
      const y = b[i]
      return (
        x.node_id === y.node_id &&
        x.name === y.name &&
        x.data_type === y.data_type &&
        (x.value === y.value || valueText(x.value) === valueText(y.value))
      )
    })
  )
}

export function buildRows(
  mode: Mode,
  serverNodes: ServerNode[],
  clientValues: OpcUaValue[],
  tags: OpcUaNode[],
): NodeRow[] {
  if (mode === 'server') {
    if (serverNodes.length === 0) return placeholderRows(DEFAULT_TAGS)
    return serverNodes.map((node) => ({
      nodeId: node.node_id ?? '',
      browseName: node.name ?? '',
      dataType: node.data_type ?? '',
      value: valueText(node.value),
    }))
  }
  if (clientValues.length === 0) return placeholderRows(tags)
  return clientValues.map((read, i) => ({
    nodeId: read.node_id ?? tags[i]?.node_id ?? '',
    browseName: read.name ?? tags[i]?.name ?? '',
    dataType: tags[i]?.data_type ?? '',
    value: valueText(read.value),
  }))
}

export function writeTargetOf(row: NodeRow): WriteTarget {
  return { id: row.nodeId, value: row.value ?? '', dataType: row.dataType || 'Double' }
}

/** The dialog's starting type for a target's data type. */
export function dialogTypeOf(dataType: string): string {
  return dataType === 'Boolean' ? 'bool' : 'float64'
}

/**
 * Whether the dialog holds a value to write: a Boolean only once False or True is chosen (a row
 * read as null or not read at all chooses neither), any other type once something is typed.
 */
export function hasWriteValue(text: string, type: string): boolean {
  return type === 'bool' ? text === 'true' || text === 'false' : text !== ''
}

// A decimal number and nothing else but white space around it: "1e3", "-0.5", " 7 ", ".5";
// not "12abc", "0x10", "Infinity" or an empty text.
const DECIMAL_NUMBER = /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/
// The same text in its parts: sign, whole digits, fraction digits, exponent.
const DECIMAL_PARTS = /^\s*([+-]?)(\d*)\.?(\d*)(?:[eE]([+-]?\d+))?\s*$/
// An exponent beyond this many places gives no integer of any variable's range; the text goes
// as typed, for the back end to refuse, rather than as a number written out in full.
const MAX_EXPONENT = 400

// The back end's integer types. A number on the page is a 64-bit float, which holds every
// integer only up to 2^53, so the 64-bit types' integers go as their decimal text.
const INTEGER_TYPES = new Set(['Int16', 'UInt16', 'Int32', 'UInt32'])
const WIDE_INTEGER_TYPES = new Set(['Int64', 'UInt64'])

/**
 * The integer that a decimal number's text stands for, exactly, in plain decimal form ("-12",
 * "0": no plus sign, leading zeros or white space), or null when the text is no decimal number,
 * its value has a fraction or its exponent is beyond any integer variable. " +007 ", "1e3" and
 * "5.0" are integers; "1.5" and "1e-3" are not.
 */
export function exactInteger(text: string): string | null {
  const parts = DECIMAL_NUMBER.test(text) ? DECIMAL_PARTS.exec(text) : null
  if (!parts) return null
  const [, sign, whole, fraction, exponentText = '0'] = parts
  const significant = (whole + fraction).replace(/^0+/, '')
  if (significant === '') return '0'
  const digits = significant.replace(/0+$/, '')
  const exponent = Number(exponentText) - fraction.length + (significant.length - digits.length)
  if (exponent < 0 || exponent > MAX_EXPONENT) return null
  return (sign === '-' ? '-' : '') + digits + '0'.repeat(exponent)
}

/**
 * Converts the dialog's text for sending to a variable of `dataType`.
 * Booleans accept "true" and "1". A String variable gets the text as typed. An integer variable
 * gets the text's exact integer, a 64-bit one as its decimal text; a text with a fraction goes as
 * itself, never rounded, for the back end to refuse. Any other variable gets a text that is wholly
 * a finite decimal number as that number. Every other text goes as itself, for the back end to
 * refuse.
 */
export function convertWriteValue(text: string, type: string, dataType: string): boolean | number | string {
  if (type === 'bool') return text === 'true' || text === '1'
  if (dataType === 'String' || !DECIMAL_NUMBER.test(text)) return text
  if (WIDE_INTEGER_TYPES.has(dataType)) return exactInteger(text) ?? text
  const integer = INTEGER_TYPES.has(dataType) ? exactInteger(text) : text
  const number = integer === null ? NaN : Number(integer)
  return Number.isFinite(number) ? number : text
}
