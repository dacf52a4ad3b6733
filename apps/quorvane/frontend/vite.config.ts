/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

// The desktop shell embeds exactly three files under fixed names, so the
// build emits one script and one style sheet with stable names and inlines
// every other asset.
// The page's tests run away from UTC, at an offset that is not whole hours,
// so that local time and UTC can never be mixed up unnoticed.
export const TEST_TIME_ZONE = 'Asia/Kathmandu'

export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-4ffAC8Hw.js',
        chunkFileNames: 'assets/index-4ffAC8Hw.js',
        assetFileNames: 'assets/index-D9TStNcb[extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    env: { TZ: TEST_TIME_ZONE },
    // The long-log tests render hundreds of entries; a busy two-core machine needs more than 5 s.
    testTimeout: 30000,
  },
})
