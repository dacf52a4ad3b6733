import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { DEFAULT_TAGS, DEVICE_TEMPLATES, findTemplate } from './templates'

const REGISTER_KEYS = ['nodeId', 'name', 'dataType', 'base', 'variance', 'noise', 'period', 'min', 'max', 'isBool']

describe('device templates', () => {
  it('lists reactor then boiler, eight registers each', () => {
    expect(Object.keys(DEVICE_TEMPLATES)).toEqual(['reactor', 'boiler'])
    for (const template of Object.values(DEVICE_TEMPLATES)) {
      expect(Object.keys(template)).toEqual(['id', 'name', 'description', 'registers'])
      expect(template.registers).toHaveLength(8)
    }
  })

  it('keeps the register key order and leaves limits out of boolean registers', () => {
    for (const template of Object.values(DEVICE_TEMPLATES)) {
      for (const register of template.registers) {
        const keys = register.isBool ? REGISTER_KEYS.filter((key) => key !== 'min' && key !== 'max') : REGISTER_KEYS
        expect(Object.keys(register)).toEqual(keys)
        expect(register.dataType).toBe(register.isBool ? 'Boolean' : 'Double')
        if (!register.isBool) expect(register.min!).toBeLessThan(register.max!)
      }
    }
    const last = JSON.parse(JSON.stringify(DEVICE_TEMPLATES.reactor.registers[7]))
    expect(last).toEqual({
      nodeId: 'ns=2;s=Reactor.Status.Running',
      name: 'Running',
      dataType: 'Boolean',
      base: 1,
      variance: 0,
      noise: 0,
      period: 100000,
      isBool: true,
    })
  })

  it('finds templates by own id only', () => {
    expect(findTemplate('boiler')?.name).toBe('Boiler System (B-201)')
    expect(findTemplate('')).toBeUndefined()
    expect(findTemplate('toString')).toBeUndefined()
  })
})

// The back end's table of its sixteen default variables, read from its source.
const serverHeader = readFileSync(
  join(import.meta.dirname, '../../../../libs/zq-opcua/include/zq_opcua/server.hpp'),
  'utf8',
)

function defaultNodesOfServer(): Array<{ node_id: string; name: string; data_type: string }> {
  const table = serverHeader.match(/DEFAULT_NODES = \{\{([\s\S]*?)\}\};/)
  if (!table) throw new Error('DEFAULT_NODES not found in server.hpp')
  return Array.from(table[1].matchAll(/\{"([^"]*)",\s*"([^"]*)",\s*"([^"]*)"\}/g), ([, node_id, name, data_type]) => ({
    node_id,
    name,
    data_type,
  }))
}

describe('default tags', () => {
  it('are the back end default variables, in the same order', () => {
    const server = defaultNodesOfServer()
    expect(server).toHaveLength(16)
    expect(DEFAULT_TAGS).toEqual(server)
    expect(DEFAULT_TAGS[0].node_id).toBe('ns=2;s=Reactor.Temperature')
  })
})
