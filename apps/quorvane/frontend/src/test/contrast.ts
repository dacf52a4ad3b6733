// Colour contrast as the Web Content Accessibility Guidelines define it, and the page's two
// colour sets as its style sheet declares them.

/** An opaque colour as "#rgb", "#rrggbb" or "rgb(r, g, b)", as channels 0–255. */
export function parseColour(text: string): [number, number, number] {
  const rgb = /^rgb\(\s*(\d+),\s*(\d+),\s*(\d+)\s*\)$/.exec(text.trim())
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3])]
  let hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text.trim())?.[1]
  if (!hex) throw new Error(`not an opaque colour: ${text}`)
  if (hex.length === 3) hex = [...hex].map((digit) => digit + digit).join('')
  return [0, 2, 4].map((at) => parseInt(hex.slice(at, at + 2), 16)) as [number, number, number]
}

export function relativeLuminance(colour: string): number {
  const [r, g, b] = parseColour(colour).map((channel) => {
    const c = channel / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  })
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

export function contrastRatio(a: string, b: string): number {
  const [light, dark] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x)
  return (light + 0.05) / (dark + 0.05)
}

export type ColourSet = Record<string, string>

function declarations(block: string): ColourSet {
  const set: ColourSet = {}
  for (const [, name, value] of block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) set[name] = value.trim()
  return set
}

/** The dark set (the first :root rule) and the light set (the :root rule of the light media query). */
export function colourSets(css: string): { dark: ColourSet; light: ColourSet } {
  const dark = /^:root\s*\{([^}]*)\}/m.exec(css)?.[1]
  const light = /@media \(prefers-color-scheme: light\)\s*\{\s*:root\s*\{([^}]*)\}/.exec(css)?.[1]
  if (!dark || !light) throw new Error('the style sheet declares no dark and light colour sets')
  return { dark: declarations(dark), light: declarations(light) }
}

/** A colour as written in a style, with var(--token) looked up in `set`. */
export function resolveColour(value: string, set: ColourSet): string {
  const token = /^var\((--[\w-]+)\)$/.exec(value.trim())?.[1]
  if (!token) return value
  const resolved = set[token]
  if (resolved === undefined) throw new Error(`no colour token ${token}`)
  return resolved
}
