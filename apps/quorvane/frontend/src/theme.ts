// The page's font stacks; the colour tokens live in index.css.

export const PAGE_FONT = '-apple-system, BlinkMacSystemFont, "SF Pro Text", Inter, system-ui, sans-serif'
export const MONO_FONT = '"SF Mono", "JetBrains Mono", Menlo, monospace'
