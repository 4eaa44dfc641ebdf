// Every command the page invokes, run through the real dispatcher (`zarni-host invoke NAME {}` in a
// fresh temp HOME/XDG world): a name the page offers must be registered on the native side, and a
// name the page's table marks as not offered yet must not be (when it lands, flip its entry). The
// page never passes a name that is not offered to the shell (see the unit tests of `invoke`).
import { describe, expect, it, beforeAll, afterAll } from 'vitest';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { COMMANDS } from '../../src/lib/commands';
import { invoked_commands } from './invoked';

const HOST = process.env.ZARNI_HOST ?? '';
const SRC = fileURLToPath(new URL('../../src', import.meta.url));
const found = invoked_commands(SRC, (file) => file === join('lib', 'native.ts'));

let home = '';
beforeAll(() => {
  home = mkdtempSync(join(tmpdir(), 'zarni-commands-'));
  for (const d of ['config', 'data', 'cache', 'Documents']) mkdirSync(join(home, d), { recursive: true });
});
afterAll(() => {
  if (home) rmSync(home, { recursive: true, force: true });
});

// Answers whether the dispatcher knows the name: its rejection of an unknown name is exactly
// "Command NAME not found"; any other answer (success or an argument error) means it is registered.
function registered(name: string): Promise<boolean> {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DOCUMENTS_DIR: join(home, 'Documents'),
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: '/dev/null',
    LANG: 'C.UTF-8',
    // Nothing may leave the machine: a download goes to a closed loopback port.
    ZARNI_TEST_DOWNLOAD_BASE: 'http://127.0.0.1:9',
  };
  return new Promise((resolve, reject) => {
    execFile(HOST, ['invoke', name, '{}'], { env }, (error, stdout, stderr) => {
      const line = stdout.trim().split('\n').pop() ?? '';
      if (line === JSON.stringify(`Command ${name} not found`)) return resolve(false);
      if (error && !line) return reject(new Error(`zarni-host invoke ${name} gave no answer: ${stderr}`));
      resolve(true);
    });
  });
}

describe('the commands the page invokes', () => {
  it('are all named in writing, so that every one is seen', () => {
    expect(found.unreadable).toEqual([]);
    expect(found.names.size).toBeGreaterThan(0);
  });

  it('are all in the table of native commands, and the table names no command the page does not invoke', () => {
    const table = Object.keys(COMMANDS).sort();
    const used = [...found.names.keys()].sort();
    expect(used.filter((n) => !table.includes(n))).toEqual([]);
    expect(table.filter((n) => !used.includes(n))).toEqual([]);
  });

  it('are registered by the dispatcher exactly when the table offers them', async () => {
    expect(HOST, 'ZARNI_HOST names the zarni-host program').not.toBe('');
    const wrong: string[] = [];
    for (const [name, offered] of Object.entries(COMMANDS)) {
      const known = await registered(name);
      if (offered && !known) wrong.push(`${name}: invoked by ${found.names.get(name)?.join(', ')}, but not registered`);
      if (!offered && known) wrong.push(`${name}: registered now; mark it offered`);
    }
    expect(wrong).toEqual([]);
  });
});
