import { defineConfig } from 'vitest/config';

// Flows in Debian's Chromium against the built page and a scripted application object.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
