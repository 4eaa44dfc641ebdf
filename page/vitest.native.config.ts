// The page against the native side without a browser: the command names the page invokes, checked
// through `zarni-host invoke`. Each run starts the program, so the limit is generous for busy machines.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/native/**/*.test.ts'],
    environment: 'node',
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
