import { afterEach, vi } from 'vitest'
import { cleanup } from '@testing-library/react'

afterEach(() => {
  cleanup()
  delete window.webkit
  vi.useRealTimers()
  vi.restoreAllMocks()
})
