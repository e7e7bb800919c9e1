import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { cspPlugin } from './build/csp-plugin.ts';

const root = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root,
  base: '/',
  plugins: [react(), cspPlugin(root)],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts and small files stay separate files: the shell serves them from its asset table.
    assetsInlineLimit: 0,
    target: 'es2022',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  worker: { format: 'es' },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'build/**/*.test.ts'],
    environment: 'node',
    watch: false,
    // A page test renders whole screens in jsdom: about a second of work on an idle machine, and
    // several times that on a loaded one (CI runs it on two busy cores). Vitest's 5 s default is
    // a bound a passing test can reach; the bound is only reached by a test that fails anyway.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
