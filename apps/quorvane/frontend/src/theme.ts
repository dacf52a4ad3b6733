// Colour tokens (custom properties on the document root, defined in
// index.css) and the page's font stacks.

export const COLOR_TOKENS = {
  '--bg': { dark: '#09090b', light: '#fff' },
  '--card': { dark: '#111113', light: '#f9fafb' },
  '--border': { dark: '#27272a', light: '#e5e7eb' },
  '--border-light': { dark: '#3f3f46', light: '#d1d5db' },
  '--text': { dark: '#e4e4e7', light: '#111827' },
  '--text-dim': { dark: '#a1a1aa', light: '#4b5563' },
  '--text-muted': { dark: '#71717a', light: '#6b7280' },
  '--accent': { dark: '#22c55e', light: '#16a34a' },
  '--success': { dark: '#22c55e', light: '#16a34a' },
  '--danger': { dark: '#ef4444', light: '#dc2626' },
  '--warn': { dark: '#f59e0b', light: '#d97706' },
  '--shadow': { dark: '0 1px 3px #0006', light: '0 1px 3px #0000001a' },
  '--input-bg': { dark: '#09090b', light: '#fff' },
  '--hover-overlay': { dark: '#ffffff0a', light: '#0000000a' },
  '--radius': { dark: '6px', light: '6px' },
} as const

export const PAGE_FONT = '-apple-system, BlinkMacSystemFont, "SF Pro Text", Inter, system-ui, sans-serif'
export const MONO_FONT = '"SF Mono", "JetBrains Mono", Menlo, monospace'
