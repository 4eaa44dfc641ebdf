// Real-window tests: the built page in the windowed program's own WebKitGTK view, each file with a
// display, session bus, sound server and folders of its own (tests/window/window.ts).
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/window/**/*.test.ts'],
    environment: 'node',
    // Wide limits for a busy machine: every step waits for a state, never for a fixed time.
    testTimeout: 600_000,
    hookTimeout: 300_000,
    fileParallelism: false,
  },
});
