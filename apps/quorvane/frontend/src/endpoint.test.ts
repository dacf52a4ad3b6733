import { describe, expect, it } from 'vitest'
import { portOfUrl } from './endpoint'

describe('portOfUrl', () => {
  it.each([
    ['opc.tcp://localhost:35183', 35183],
    ['opc.tcp://localhost:4840/', 4840],
    ['opc.tcp://127.0.0.1:1/path', 1],
    ['opc.tcp://[::1]:65535', 65535],
    ['opc.tcp://localhost', undefined],
    ['opc.tcp://localhost:', undefined],
    ['opc.tcp://localhost:65536', undefined],
    ['opc.tcp://localhost:48a0', undefined],
    ['http://localhost:4840', undefined],
    ['', undefined],
  ])('%j names %j', (url, port) => {
    expect(portOfUrl(url)).toBe(port)
  })
})
