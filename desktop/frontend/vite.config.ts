import { defineConfig, type Plugin } from 'vite';

// The window serves these files from its own URI scheme. A classic deferred script avoids the
// cross-origin rules that module scripts bring on such schemes.
function classicScript(): Plugin {
  return {
    name: 'corvane-classic-script',
    enforce: 'post',
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin/g, '<script defer')
        .replace(/ crossorigin(?=[ >])/g, '');
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [classicScript()],
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'es2020',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: { output: { format: 'iife', inlineDynamicImports: true } },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    env: { TZ: 'UTC' },
  },
});
