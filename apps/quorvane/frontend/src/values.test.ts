import { describe, expect, it } from 'vitest'
import { DEFAULT_TAGS } from './templates'
import type { OpcUaNode } from './types'
import {
  buildRows,
  convertWriteValue,
  dialogTypeOf,
  exactInteger,
  sameServerNodes,
  tagsInUse,
  valueText,
  writeTargetOf,
} from './values'

describe('valueText', () => {
  it.each([
    [185.4, '185.4'],
    [5, '5'],
    [0.1 + 0.2, '0.30000000000000004'],
    [1e21, '1e+21'],
    [1e-7, '1e-7'],
    [true, 'true'],
    [false, 'false'],
    ['text', 'text'],
    ['', ''],
    [null, '-'],
    [undefined, '-'],
    [[1, 2], '[1,2]'],
  ])('%j shows as %j', (value, text) => {
    expect(valueText(value)).toBe(text)
  })
})

describe('convertWriteValue', () => {
  it.each([
    ['12abc', 'float64', 'Double', '12abc'],
    ['0x10', 'float64', 'Double', '0x10'],
    ['1e3', 'int16', 'Int16', 1000],
    ['-0.5', 'float64', 'Double', -0.5],
    [' 7 ', 'float64', 'Int32', 7],
    // An integer variable takes no fraction: the text goes as typed, for the back end to refuse.
    ['  -2.5', 'uint32', 'UInt32', '  -2.5'],
    ['2147483647.0000001', 'float64', 'Int32', '2147483647.0000001'],
    ['2147483647.0', 'float64', 'Int32', 2147483647],
    ['-32768', 'float64', 'Int16', -32768],
    ['1e400', 'float64', 'Int16', '1e400'],
    ['+4', 'float64', 'Double', 4],
    ['.5', 'float64', 'Double', 0.5],
    ['5.', 'float64', 'Double', 5],
    ['1E-2', 'float64', 'Double', 0.01],
    ['1e400', 'float64', 'Double', '1e400'],
    ['1 2', 'float64', 'Double', '1 2'],
    ['1e', 'float64', 'Double', '1e'],
    ['.', 'float64', 'Double', '.'],
    ['', 'float64', 'Double', ''],
    ['   ', 'float64', 'Double', '   '],
    ['abc', 'float64', 'Double', 'abc'],
    ['-', 'float64', 'Double', '-'],
    ['Infinity', 'float64', 'Double', 'Infinity'],
    ['NaN', 'float64', 'Double', 'NaN'],
    ['', 'string', 'Double', ''],
    ['42', 'string', 'Double', 42],
    ['123', 'float64', 'String', '123'],
    [' 7 ', 'string', 'String', ' 7 '],
    ['true', 'bool', 'Boolean', true],
    ['1', 'bool', 'Boolean', true],
    ['false', 'bool', 'Boolean', false],
    ['True', 'bool', 'Boolean', false],
    ['-', 'bool', 'Boolean', false],
    ['', 'bool', 'Boolean', false],
    ['true', 'bool', 'String', true],
  ])('%j as %s for a %s variable sends %j', (text, type, dataType, value) => {
    expect(convertWriteValue(text, type, dataType)).toBe(value)
  })
})

// The back end reads a 64-bit integer's text in this form only.
const PLAIN_DECIMAL = /^(0|-?[1-9]\d*)$/

describe('exactInteger', () => {
  it.each([
    ['0', '0'],
    ['-0', '0'],
    ['+0', '0'],
    ['000', '0'],
    ['0.000', '0'],
    ['0e999999', '0'],
    ['-1', '-1'],
    [' +007 ', '7'],
    ['\t42\n', '42'],
    ['9007199254740993', '9007199254740993'],
    ['9007199254740993.0', '9007199254740993'],
    ['9.007199254740993e15', '9007199254740993'],
    ['90071992547409930e-1', '9007199254740993'],
    ['1e3', '1000'],
    ['1000e-3', '1'],
    ['5.', '5'],
    ['9223372036854775807', '9223372036854775807'],
    ['-9223372036854775808', '-9223372036854775808'],
    ['18446744073709551615', '18446744073709551615'],
    ['18446744073709551616', '18446744073709551616'],
    ['1e400', '1' + '0'.repeat(400)],
    ['1e401', null],
    ['1.5', null],
    ['9007199254740993.5', null],
    ['1e-3', null],
    ['.5', null],
    ['12abc', null],
    ['0x10', null],
    ['1 2', null],
    ['', null],
    ['-', null],
    ['Infinity', null],
  ])('%j is the integer %j', (text, integer) => {
    expect(exactInteger(text)).toBe(integer)
    if (integer !== null) expect(integer).toMatch(PLAIN_DECIMAL)
  })
})

describe('convertWriteValue for the 64-bit integers', () => {
  // Sent as decimal text: a number would be rounded to a 64-bit float on the way.
  it.each([
    ['9007199254740993', 'Int64', '9007199254740993'],
    ['-9007199254740993', 'Int64', '-9007199254740993'],
    ['9223372036854775807', 'Int64', '9223372036854775807'],
    ['-9223372036854775808', 'Int64', '-9223372036854775808'],
    ['18446744073709551615', 'UInt64', '18446744073709551615'],
    ['9007199254740993', 'UInt64', '9007199254740993'],
    ['0', 'UInt64', '0'],
    ['0', 'Int64', '0'],
    [' +0009007199254740993 ', 'Int64', '9007199254740993'],
    ['1e3', 'UInt64', '1000'],
    ['9007199254740993.0', 'Int64', '9007199254740993'],
    // Beyond the range, or negative for UInt64: exact still, for the back end to refuse.
    ['-1', 'UInt64', '-1'],
    ['9223372036854775808', 'Int64', '9223372036854775808'],
    ['-9223372036854775809', 'Int64', '-9223372036854775809'],
    ['18446744073709551616', 'UInt64', '18446744073709551616'],
    // No integer: as typed, never rounded to one.
    ['9007199254740993.5', 'Int64', '9007199254740993.5'],
    ['1.5', 'UInt64', '1.5'],
    ['1e401', 'Int64', '1e401'],
    ['12abc', 'Int64', '12abc'],
    ['', 'UInt64', ''],
  ])('%j for a %s variable sends %j', (text, dataType, value) => {
    expect(convertWriteValue(text, 'float64', dataType)).toBe(value)
  })
})

const browsed: OpcUaNode[] = [
  { node_id: 'ns=3;s=A', name: 'A', data_type: 'Int32' },
  { node_id: 'ns=3;s=B', name: 'B', data_type: 'Boolean' },
]

describe('buildRows', () => {
  it('lists the default tags unread before anything was polled, in both modes', () => {
    for (const mode of ['server', 'client'] as const) {
      const rows = buildRows(mode, [], [], DEFAULT_TAGS)
      expect(rows).toHaveLength(16)
      expect(rows[0]).toEqual({
        nodeId: 'ns=2;s=Reactor.Temperature',
        browseName: 'Temperature',
        dataType: 'Double',
        value: '—',
      })
      expect(rows[8].nodeId).toBe('ns=2;s=Boiler.SteamPressure')
      expect(rows.every((row) => row.value === '—')).toBe(true)
    }
  })

  it('server mode always falls back to the default tags, client mode to its list', () => {
    expect(buildRows('server', [], [], browsed)).toHaveLength(16)
    expect(buildRows('client', [], [], browsed).map((row) => row.nodeId)).toEqual(['ns=3;s=A', 'ns=3;s=B'])
  })

  it('server mode shows the polled nodes in answer order, with gaps filled', () => {
    const rows = buildRows(
      'server',
      [
        { node_id: 'ns=2;s=X', name: 'X', data_type: 'Double', value: 1.5, timestamp: 1 },
        { node_id: 'ns=2;s=Y', value: null },
        { name: 'Z', data_type: 'Boolean', value: true },
      ],
      [{ node_id: 'ignored', value: 9 }],
      DEFAULT_TAGS,
    )
    expect(rows).toEqual([
      { nodeId: 'ns=2;s=X', browseName: 'X', dataType: 'Double', value: '1.5' },
      { nodeId: 'ns=2;s=Y', browseName: '', dataType: '', value: '-' },
      { nodeId: '', browseName: 'Z', dataType: 'Boolean', value: 'true' },
    ])
  })

  it('client mode pairs values with the tag list by position for the data type', () => {
    const rows = buildRows(
      'client',
      [],
      [{ node_id: 'ns=3;s=A', name: 'A', value: 7, timestamp: 1 }, { value: false }, { node_id: 'extra', value: 'x' }],
      browsed,
    )
    expect(rows).toEqual([
      { nodeId: 'ns=3;s=A', browseName: 'A', dataType: 'Int32', value: '7' },
      { nodeId: 'ns=3;s=B', browseName: 'B', dataType: 'Boolean', value: 'false' },
      { nodeId: 'extra', browseName: '', dataType: '', value: 'x' },
    ])
  })
})

describe('write targets', () => {
  it.each([
    [
      { nodeId: 'n', browseName: 'b', dataType: 'Boolean', value: 'true' },
      { id: 'n', value: 'true', dataType: 'Boolean' },
      'bool',
    ],
    [
      { nodeId: 'n', browseName: 'b', dataType: '', value: '-' },
      { id: 'n', value: '-', dataType: 'Double' },
      'float64',
    ],
    [
      { nodeId: 'n', browseName: 'b', dataType: 'String', value: '—' },
      { id: 'n', value: '—', dataType: 'String' },
      'float64',
    ],
  ])('row %j opens %j with type %s', (row, target, type) => {
    expect(writeTargetOf(row)).toEqual(target)
    expect(dialogTypeOf(target.dataType)).toBe(type)
  })

  it('uses the browsed list only when it is not empty', () => {
    expect(tagsInUse([])).toBe(DEFAULT_TAGS)
    expect(tagsInUse(browsed)).toBe(browsed)
  })
})

describe('sameServerNodes', () => {
  const node = { node_id: 'ns=2;s=A', name: 'A', data_type: 'Double', value: 1.5, timestamp: 1 }
  it.each([
    ['a later read of the same value', [{ ...node, timestamp: 2 }], true],
    ['an array in place of the number', [{ ...node, value: [1, 2] }], false],
    ['another value', [{ ...node, value: 1.6 }], false],
    ['a string that shows alike', [{ ...node, value: '1.5' }], true],
    ['another name', [{ ...node, name: 'B' }], false],
    ['another node', [{ ...node, node_id: 'ns=2;s=B' }], false],
    ['another data type', [{ ...node, data_type: 'Float' }], false],
    ['one node more', [node, node], false],
    ['no nodes', [], false],
  ])('%s', (_, next, same) => {
    expect(sameServerNodes([node], next)).toBe(same)
  })

  it('takes equal arrays in new answers as the same', () => {
    expect(sameServerNodes([{ ...node, value: [1, 2] }], [{ ...node, value: [1, 2] }])).toBe(true)
  })
})
