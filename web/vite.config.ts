/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// React's automatic JSX runtime through esbuild: no React plug-in needed.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'react' },
  server: { port: 5173, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    target: 'es2022',
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
