// The page's one channel to the native side. Inside the program (the web view, or `zarni-host serve`
// for tests) the shell injects `window.__zarni` before the page's scripts run; its `invoke` answers a
// promise of the command's JSON answer or rejects with the command's error value, and native events
// reach the page through `window.__event`, which the shell's `listen` subscribes to.
// Outside the program there is no shell object: `has_shell` is false and no command is ever called.
// Only the commands commands.ts marks as offered are ever passed to the shell.
import { COMMANDS, type Command } from './commands';

export interface ShellObject {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): () => void;
  asset_url?(path: string): string;
}

function shell(): ShellObject | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as { __zarni?: ShellObject }).__zarni;
}

export const has_shell: boolean = shell() !== undefined;

export function invoke<T = unknown>(name: Command, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell();
  if (!s) return Promise.reject({ code: 'err.unknown', params: {}, message: 'no shell' });
  if (COMMANDS[name] !== true) return Promise.reject({ code: 'err.unknown', params: {}, message: 'not offered: ' + name });
  return s.invoke(name, args) as Promise<T>;
}

export async function listen<T = unknown>(event: string, fn: (payload: T) => void): Promise<() => void> {
  const s = shell();
  if (!s) return () => {};
  return s.listen(event, fn as (payload: unknown) => void);
}

// The address under which the shell's asset protocol serves a file of the open vault.
export function asset_url(path: string): string {
  const s = shell();
  if (s?.asset_url) return s.asset_url(path);
  return 'asset://localhost/' + encodeURIComponent(path);
}
