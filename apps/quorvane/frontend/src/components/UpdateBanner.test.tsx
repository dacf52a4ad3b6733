import { render } from '@testing-library/react'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { colourSets, contrastRatio, parseColour, resolveColour, type ColourSet } from '../test/contrast'
import { UpdateBanner } from './UpdateBanner'

const css = readFileSync(join(import.meta.dirname, '../index.css'), 'utf8')
const BANNER = '#1a1a2e'
// The document's own text colour, which an element without a colour of its own inherits.
const INHERITED = 'var(--text)'

describe('contrastRatio', () => {
  it.each([
    ['#fff', '#000', 21],
    ['#111827', BANNER, 1.04],
    ['rgb(113, 113, 122)', '#71717a', 1],
  ])('%s on %s is %d:1', (text, background, ratio) => {
    expect(contrastRatio(text, background)).toBeCloseTo(ratio, 2)
  })
})

// The inline value of `property` on `element` or its nearest ancestor up to `root` that sets it;
// a transparent background shows the one behind it.
function inlineUpTo(element: HTMLElement, root: HTMLElement, property: 'color' | 'background'): string | undefined {
  for (let at: HTMLElement | null = element; at; at = at.parentElement) {
    const value = property === 'color' ? at.style.color : at.style.backgroundColor || at.style.background
    if (value && value !== 'transparent') return value
    if (at === root) return undefined
  }
  return undefined
}

// Every element of the banner that shows text straight on the banner's background.
function textsOnBanner(banner: HTMLElement): HTMLElement[] {
  const all = [banner, ...banner.querySelectorAll<HTMLElement>('*')]
  return all.filter(
    (element) =>
      [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent!.trim() !== '') &&
      inlineUpTo(element, banner, 'background') === inlineUpTo(banner, banner, 'background'),
  )
}

describe('UpdateBanner', () => {
  const { dark, light } = colourSets(css)
  it.each([
    ['dark', dark],
    ['light', light],
  ] as Array<[string, ColourSet]>)('its texts reach 4.5:1 on the banner in the %s set', (_, set) => {
    const { container } = render(
      <UpdateBanner version="1.0.3" progress={null} onUpdate={() => {}} onLater={() => {}} />,
    )
    const banner = container.firstElementChild as HTMLElement
    expect(parseColour(resolveColour(inlineUpTo(banner, banner, 'background')!, set))).toEqual(parseColour(BANNER))
    const texts = textsOnBanner(banner)
    expect(texts.map((element) => element.textContent)).toEqual(['Update available: v1.0.3', 'Later'])
    for (const element of texts) {
      const colour = resolveColour(inlineUpTo(element, banner, 'color') ?? INHERITED, set)
      expect(contrastRatio(colour, BANNER), `"${element.textContent}" in ${colour}`).toBeGreaterThanOrEqual(4.5)
    }
  })
})
