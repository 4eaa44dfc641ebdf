// The page's channel to the native side passes on only the commands its table offers.
import { describe, expect, it } from 'vitest';

describe('invoke', () => {
  it('passes offered commands to the shell and refuses the rest without reaching it', async () => {
    const seen: string[] = [];
    (globalThis as unknown as { window: unknown }).window = {
      __zarni: {
        invoke: (name: string) => {
          seen.push(name);
          return Promise.resolve('ok');
        },
        listen: () => () => {},
      },
    };
    const { invoke } = await import('../../src/lib/native');
    const { COMMANDS } = await import('../../src/lib/commands');
    const names = Object.keys(COMMANDS) as (keyof typeof COMMANDS)[];
    const answers = await Promise.allSettled(names.map((n) => invoke(n)));
    expect(seen).toEqual(names.filter((n) => COMMANDS[n]));
    names.forEach((n, i) => expect(answers[i].status).toBe(COMMANDS[n] ? 'fulfilled' : 'rejected'));
  });
});
