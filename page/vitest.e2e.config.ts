// End-to-end tests: the built page in the root's Chromium against `zarni-host serve` on temp folders.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    // Limits wide enough for a machine busy with other builds: the hooks start the host and a browser,
    // and every step waits for a state (a selector, a condition), never for a fixed time.
    testTimeout: 600_000,
    hookTimeout: 300_000,
    fileParallelism: false,
    // expect.poll waits for a state too; its stock second is too short on a loaded machine.
    expect: { poll: { timeout: 120_000 } },
  },
});
