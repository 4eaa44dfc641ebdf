// End-to-end harness: starts `zarni-host serve` on fresh temp HOME/XDG folders, and the root's
// Chromium through playwright-core with a new empty profile. The host's stderr lines ("call NAME ARGS",
// "event NAME PAYLOAD", "window show|hide LABEL") are kept so tests can check which commands ran.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

export const HOST = process.env.ZARNI_HOST ?? '';
export const SHOTS = process.env.ZARNI_SHOTS ?? join(tmpdir(), 'zarni-shots');

export interface Host {
  url: string;
  base: string;
  home: string;
  documents: string;
  lines: string[];
  proc: ChildProcess;
  calls(name: string): unknown[];
  stop(): Promise<void>;
}

// Starts the host; `picks` answer its file and folder dialogs in order (null = cancelled); `extra`
// adds to or overrides its environment (the model folder variables, for one).
export async function start_host(picks: (string | null)[] = [], home?: string, extra: Record<string, string> = {}): Promise<Host> {
  if (!HOST) throw new Error('ZARNI_HOST is not set');
  home ??= mkdtempSync(join(tmpdir(), 'zarni-e2e-'));
  const documents = join(home, 'Documents');
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DOCUMENTS_DIR: documents,
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: '/dev/null',
    LANG: 'C.UTF-8',
    ...extra,
  };
  for (const d of [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_CACHE_HOME, documents]) mkdirSync(d, { recursive: true });
  const args = ['serve'];
  for (const p of picks) args.push(...(p === null ? ['--pick-cancel'] : ['--pick', p]));
  const proc = spawn(HOST, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines: string[] = [];
  let partial = '';
  proc.stderr!.on('data', (d: Buffer) => {
    partial += d.toString('utf8');
    const parts = partial.split('\n');
    partial = parts.pop() ?? '';
    lines.push(...parts);
  });
  const url = await new Promise<string>((resolve, reject) => {
    let out = '';
    proc.stdout!.on('data', (d: Buffer) => {
      out += d.toString('utf8');
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl).trim());
    });
    proc.on('exit', (code) => reject(new Error(`zarni-host serve ended (${code}): ${lines.join('\n')}`)));
  });
  return {
    url,
    base: url.replace(/index\.html$/, ''),
    home,
    documents,
    lines,
    proc,
    calls(name: string) {
      const out: unknown[] = [];
      for (const l of lines)
        if (l.startsWith('call ' + name + ' ')) out.push(JSON.parse(l.slice(6 + name.length)));
      return out;
    },
    async stop() {
      if (proc.exitCode === null) {
        const done = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await done;
      }
    },
  };
}

// A note file as the program writes one: front matter with its tags and a fixed time, then the body.
export const note_file = (body: string, tags: string[] = []) =>
  `---\ntags: [${tags.join(', ')}]\ncreated: 2026-12-01T10:00:00+00:00\nupdated: 2026-12-01T10:00:00+00:00\n---\n\n${body}`;

// A home whose settings already name a vault holding the given notes (vault-relative path → text).
export function prepared_home(files: Record<string, string>, locale = 'en'): { home: string; vault: string } {
  const home = mkdtempSync('/tmp/zarni-e2e-');
  const vault = join(home, 'Documents', 'Zarni');
  mkdirSync(vault, { recursive: true });
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(join(vault, rel, '..'), { recursive: true });
    writeFileSync(join(vault, rel), text);
  }
  mkdirSync(join(home, 'config', 'app.zarni.desktop'), { recursive: true });
  writeFileSync(join(home, 'config', 'app.zarni.desktop', 'settings.json'), JSON.stringify({ locale, vault, tour_seen: true }));
  return { home, vault };
}

export function remove_home(host: Host) {
  rmSync(host.home, { recursive: true, force: true });
}

export function chromium_path(): string {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const p = join(dir, 'chromium');
    if (existsSync(p)) return p;
  }
  throw new Error('chromium is not on PATH');
}

export async function open_browser(): Promise<{ context: BrowserContext; close(): Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), 'zarni-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromium_path(),
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // A busy machine can be slow to show a state; waits end on the state, so a wide limit costs nothing.
  context.setDefaultTimeout(120_000);
  context.setDefaultNavigationTimeout(120_000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Collects the page's console errors and CSP violations, which the tests expect to stay empty.
export function watch_page(page: Page): string[] {
  const problems: string[] = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) problems.push('console: ' + m.text());
  });
  return problems;
}

// A new tab on the host's page, once the header is drawn, with its problems watched.
export async function open_main(context: BrowserContext, host: Host): Promise<{ page: Page; problems: string[] }> {
  const page = await context.newPage();
  const problems = watch_page(page);
  await page.goto(host.url);
  await page.locator('header.header').waitFor();
  return { page, problems };
}

export async function wait_for(check: () => boolean | Promise<boolean>, what: string, ms = 120_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for ' + what);
}

export function read_text(path: string): string | null {
  return existsSync(path) ? readFileSync(path, 'utf8') : null;
}

export function messages(): { en: Record<string, string>; bn: Record<string, string> } {
  const p = process.env.ZARNI_MESSAGES;
  return p && existsSync(p) ? JSON.parse(readFileSync(p, 'utf8')) : { en: {}, bn: {} };
}

export interface Held { arrived: boolean; delivered: boolean; release(): void }

// Holds the host's answers to the first `count` calls named `name` on their way to the page, each
// until its `release`.
export async function hold_calls(page: Page, name: string, count: number): Promise<Held[]> {
  const held: Held[] = [];
  const gates: Promise<void>[] = [];
  for (let i = 0; i < count; i++) {
    const h: Held = { arrived: false, delivered: false, release: () => {} };
    gates.push(new Promise<void>((r) => (h.release = r)));
    held.push(h);
  }
  let seen = 0;
  await page.route('**/invoke?*', async (route) => {
    const msg = route.request().postDataJSON() as { name: string };
    const i = msg.name === name ? seen++ : count;
    if (i >= count) return route.continue();
    const answer = await route.fetch();
    held[i].arrived = true;
    await gates[i];
    await route.fulfill({ response: answer });
    held[i].delivered = true;
  });
  return held;
}

export async function hold_first(page: Page, name: string): Promise<Held> {
  return (await hold_calls(page, name, 1))[0];
}

// Once every answer sent before it has reached the page and been drawn.
export async function settled(page: Page) {
  await page.evaluate(() => (window as unknown as { __zarni: { invoke: (n: string) => Promise<unknown> } }).__zarni.invoke('app_version'));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
}

// The number of lines the text of the first element matching `selector` takes on screen.
export async function text_lines(page: Page, selector: string): Promise<number> {
  return page.locator(selector).first().evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  });
}

// For each group of choices (fieldset) under `selector`: its border style and width, and the
// smallest room between a choice's control and the text of the choice before it on its line.
export async function choice_groups(page: Page, selector: string): Promise<{ border: string; room: number }[]> {
  return page.locator(`${selector} fieldset`).evaluateAll((sets) =>
    sets.map((fs) => {
      const style = getComputedStyle(fs);
      let room = Infinity;
      const labels = [...fs.querySelectorAll('label')];
      for (let i = 1; i < labels.length; i++) {
        const control = labels[i].querySelector('input')!.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(labels[i - 1]);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0 && Math.abs(r.top - control.top) < control.height);
        for (const r of rects) if (r.right <= control.left + 1) room = Math.min(room, control.left - r.right);
      }
      return { border: `${style.borderTopStyle} ${style.borderTopWidth}`, room };
    }),
  );
}
