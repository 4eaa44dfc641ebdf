// Builds the page for the web view: relative asset addresses (it is served under a custom scheme or a
// token path), no inline script and no module-preload polyfill (the page runs under a strict CSP),
// and the translation tables imported from the build's generated messages.json.
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { readFileSync } from 'node:fs';

const here = fileURLToPath(new URL('.', import.meta.url));
const messages = process.env.ZARNI_MESSAGES || `${here}tests/fixtures/messages.json`;

// The browser notice is also written into index.html at build time, so that it shows even where the
// page's module script cannot run at all (the file opened straight from disk).
function browser_notice() {
  return {
    name: 'zarni-browser-notice',
    transformIndexHtml(html: string) {
      const tables = JSON.parse(readFileSync(messages, 'utf8'));
      const text: string = tables.bn?.['ui.browser_notice'] ?? tables.en?.['ui.browser_notice'] ?? 'ui.browser_notice';
      const escaped = text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
      return html.replace('<!--browser-notice-->', `<main class="browser-notice boot"><p>${escaped}</p></main>`);
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [svelte(), browser_notice()],
  resolve: { alias: { '@messages': messages } },
  build: {
    outDir: process.env.ZARNI_PAGE_DIST || `${here}dist`,
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // Limits wide enough for a machine busy with other builds; no test measures time.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
