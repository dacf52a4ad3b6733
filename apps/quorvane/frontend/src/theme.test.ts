import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { COLOR_TOKENS } from './theme'

function declarations(block: string): Record<string, string> {
  const found: Record<string, string> = {}
  for (const match of block.matchAll(/(--[\w-]+):\s*([^;]+);/g)) found[match[1]] = match[2].trim()
  return found
}

// Read as a file: the test runner hands style sheet imports over empty.
const css = readFileSync(join(import.meta.dirname, 'index.css'), 'utf8')

describe('colour tokens in the style sheet', () => {
  const lightStart = css.indexOf('@media (prefers-color-scheme: light)')
  const dark = declarations(css.slice(0, lightStart))
  const light = declarations(css.slice(lightStart, css.indexOf('}', css.indexOf(':root', lightStart))))

  it.each(Object.entries(COLOR_TOKENS))('%s has its dark and light values', (token, values) => {
    expect(dark[token]).toBe(values.dark)
    expect(light[token]).toBe(values.light)
  })
})
