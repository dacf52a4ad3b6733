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

describe('default tags', () => {
  it('names the sixteen server variables, reactor first', () => {
    expect(DEFAULT_TAGS.map((tag) => tag.node_id)).toEqual([
      'ns=2;s=Reactor.Temperature',
      'ns=2;s=Reactor.Pressure',
      'ns=2;s=Reactor.Level',
      'ns=2;s=Reactor.AgitatorSpeed',
      'ns=2;s=FeedFlow_Rate',
      'ns=2;s=ProductFlow_Rate',
      'ns=2;s=pH_Value',
      'ns=2;s=Reactor.Status.Running',
      'ns=2;s=Boiler.SteamPressure',
      'ns=2;s=Boiler.WaterLevel',
      'ns=2;s=Boiler.FuelFlow',
      'ns=2;s=Boiler.FeedWaterTemp',
      'ns=2;s=Boiler.FlueGasTemp',
      'ns=2;s=Boiler.BurnerActive',
      'ns=2;s=Boiler.Efficiency',
      'ns=2;s=Boiler.SafetyValve',
    ])
    expect(DEFAULT_TAGS[4]).toEqual({ node_id: 'ns=2;s=FeedFlow_Rate', name: 'FeedFlow', data_type: 'Double' })
    expect(DEFAULT_TAGS.filter((tag) => tag.data_type === 'Boolean').map((tag) => tag.name)).toEqual([
      'Running',
      'BurnerActive',
      'SafetyValve',
    ])
  })
})
