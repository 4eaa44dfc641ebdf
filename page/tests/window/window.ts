// The real-window harness: the windowed program `zarni` (ZARNI_APP) on a display, a session bus
// with an unlocked keyring, a sound server and folders of its own, driven through WebKit's remote
// inspector (WEBKIT_INSPECTOR_HTTP_SERVER, which evaluates script in each window's page) and real
// pointer clicks and keys from xdotool (script clicks carry no user activation in the web view).
// Every wait ends on a condition, with a wide limit; everything started here ends with `stop`.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { prepared_home, wait_for } from '../e2e/harness';
import { private_keyring, type Keyring } from '../e2e/panels/keyring';
import { private_pulse, type Pulse } from '../e2e/media/world';

export const APP = process.env.ZARNI_APP ?? '';
export const LIMIT = 120_000;

// A display of our own, so that no other test's window lies under a click.
async function private_display(): Promise<{ display: string; proc: ChildProcess }> {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const number = await new Promise<string>((resolve, reject) => {
    let out = '';
    proc.stdio[3]!.on('data', (d: Buffer) => {
      out += d.toString();
      if (out.includes('\n')) resolve(out.trim());
    });
    proc.once('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
  return { display: ':' + number, proc };
}

async function free_port(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const a = s.address();
      const port = typeof a === 'object' && a ? a.port : 0;
      s.close(() => resolve(port));
    });
  });
}

interface Waiting { resolve(v: unknown): void; reject(e: Error): void }

// One window's page in the inspector: evaluates expressions there and answers their values.
export class PageTarget {
  private ws: WebSocket;
  private target = '';
  private next = 1;
  private waiting = new Map<number, Waiting>();

  private constructor(ws: WebSocket) {
    this.ws = ws;
    ws.addEventListener('message', (m) => {
      const msg = JSON.parse(String(m.data));
      // A load in a new web process brings a new target; the latest page target is the one.
      if (msg.method === 'Target.targetCreated' && msg.params?.targetInfo?.type === 'page') this.target = msg.params.targetInfo.targetId;
      if (msg.method !== 'Target.dispatchMessageFromTarget') return;
      const inner = JSON.parse(msg.params.message);
      const w = inner.id !== undefined ? this.waiting.get(inner.id) : undefined;
      if (!w) return;
      this.waiting.delete(inner.id);
      if (inner.error) w.reject(new Error(inner.error.message));
      else w.resolve(inner.result);
    });
    ws.addEventListener('close', () => {
      for (const w of this.waiting.values()) w.reject(new Error('the inspector closed'));
      this.waiting.clear();
    });
  }

  static async open(url: string): Promise<PageTarget> {
    const ws = new WebSocket(url);
    await new Promise<void>((resolve, reject) => {
      ws.addEventListener('open', () => resolve(), { once: true });
      ws.addEventListener('error', () => reject(new Error('no inspector at ' + url)), { once: true });
    });
    const t = new PageTarget(ws);
    await wait_for(() => t.target !== '', 'the inspector target', LIMIT);
    return t;
  }

  private send(method: string, params: Record<string, unknown>): Promise<any> {
    const id = this.next++;
    const message = JSON.stringify({ id, method, params });
    return new Promise((resolve, reject) => {
      // A page that went away (its web process ended) never answers.
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error('no answer from the page to ' + method));
      }, LIMIT);
      this.waiting.set(id, { resolve: (v) => (clearTimeout(timer), resolve(v)), reject: (e) => (clearTimeout(timer), reject(e)) });
      this.ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: this.target, message } }));
    });
  }

  // The value of an expression; a promise is awaited.
  async eval<T = unknown>(expression: string): Promise<T> {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: false });
    let result = r.result;
    if (r.wasThrown) throw new Error('page: ' + (result?.description ?? JSON.stringify(result)));
    if (result?.type === 'object' && result.className === 'Promise') {
      const a = await this.send('Runtime.awaitPromise', { promiseObjectId: result.objectId, returnByValue: true });
      if (a.wasThrown) throw new Error('page: ' + (a.result?.description ?? JSON.stringify(a.result)));
      result = a.result;
    } else if (result?.objectId) {
      const v = await this.send('Runtime.callFunctionOn', { objectId: result.objectId, functionDeclaration: 'function () { return this; }', returnByValue: true });
      result = v.result;
    }
    return result?.value as T;
  }

  // Waits until the expression is truthy in the page.
  async until(expression: string, what: string, ms = LIMIT): Promise<void> {
    await wait_for(async () => Boolean(await this.eval(expression).catch(() => false)), what, ms);
  }

  close() {
    this.ws.close();
  }
}

export interface World {
  home: string;
  vault: string;
  display: string;
  pulse: Pulse;
  main: PageTarget;
  stderr: string[];
  // The capture window's page (its load waits for the main window's first one).
  capture(): Promise<PageTarget>;
  // A real click in the middle of the element the selector names, in the window of `page`.
  click(page: PageTarget, selector: string): Promise<void>;
  // Whether the window is shown.
  visible(label: 'main' | 'capture'): boolean;
  // Whether a dialog of the program is shown; Escape to it.
  dialog_open(): boolean;
  cancel_dialog(): void;
  // Real key presses (xdotool key names) and typed text into the focused window.
  keys(...names: string[]): void;
  type(text: string): void;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  stop(): Promise<void>;
}

export interface Options {
  files?: Record<string, string>;
  settings?: Record<string, unknown>;
  env?: Record<string, string>;
  locale?: string;
  // Runs on the vault once its files are written, before the program starts.
  prepare?: (vault: string) => void;
}

function xdotool(display: string, ...args: string[]): string {
  const r = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 30_000 });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.error?.message ?? r.stderr}`);
  return r.stdout;
}

// The inspector's list of pages: [address, socket path].
async function inspected_pages(port: number): Promise<[string, string][]> {
  const r = await fetch(`http://127.0.0.1:${port}/`);
  const html = await r.text();
  const out: [string, string][] = [];
  for (const m of html.matchAll(/(zarni:\/\/app\/[^<"\s]*)[\s\S]*?(\/socket\/\d+\/\d+\/WebPage)/g)) out.push([m[1].replace(/&amp;/g, '&'), m[2]]);
  return out;
}

export async function start_world(o: Options = {}): Promise<World> {
  if (!APP) throw new Error('ZARNI_APP is not set');
  const { home, vault } = prepared_home(o.files ?? {}, o.locale ?? 'en');
  const settings_file = join(home, 'config', 'app.zarni.desktop', 'settings.json');
  writeFileSync(settings_file, JSON.stringify({ ...JSON.parse(readFileSync(settings_file, 'utf8')), ...(o.settings ?? {}) }));
  o.prepare?.(vault);
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const x = await private_display();
  let keyring: Keyring | null = null;
  let pulse: Pulse | null = null;
  let app: ChildProcess | null = null;
  const pages: PageTarget[] = [];
  const stderr: string[] = [];
  const stop = async () => {
    for (const p of pages) p.close();
    for (const proc of [app, x.proc]) {
      if (!proc || proc.exitCode !== null || proc.signalCode !== null) continue;
      const done = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGKILL');
      await done;
    }
    await pulse?.stop();
    await keyring?.stop();
    rmSync(home, { recursive: true, force: true });
  };
  try {
    keyring = await private_keyring();
    pulse = await private_pulse();
    let main_socket = '';
    const port = await free_port();
    {
      app = spawn(APP, [], {
        cwd: home,
        stdio: ['ignore', 'ignore', 'pipe'],
        env: {
          ...process.env,
          HOME: home,
          XDG_CONFIG_HOME: join(home, 'config'),
          XDG_DATA_HOME: join(home, 'data'),
          XDG_CACHE_HOME: join(home, 'cache'),
          XDG_RUNTIME_DIR: join(home, 'run'),
          XDG_DOCUMENTS_DIR: join(home, 'Documents'),
          GIT_CONFIG_NOSYSTEM: '1',
          GIT_CONFIG_GLOBAL: '/dev/null',
          NO_AT_BRIDGE: '1',
          LANG: 'C.UTF-8',
          DISPLAY: x.display,
          DBUS_SESSION_BUS_ADDRESS: keyring.address,
          PULSE_SERVER: pulse.server,
          WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
          ...(o.env ?? {}),
        },
      });
      app.stderr!.on('data', (d: Buffer) => stderr.push(...d.toString('utf8').split('\n').filter(Boolean)));
      const proc = app;
      await wait_for(async () => {
        if (proc.exitCode !== null) return true;
        const list = await inspected_pages(port).catch(() => []);
        main_socket = list.find(([address]) => !address.includes('window=capture'))?.[1] ?? '';
        return main_socket !== '';
      }, 'the main window in the inspector', LIMIT);
      if (!main_socket) throw new Error('zarni ended: ' + stderr.join('\n'));
    }
    const main = await PageTarget.open(`ws://127.0.0.1:${port}${main_socket}`);
    pages.push(main);
    await main.until(`document.querySelector('header.header') !== null && !!window.__zarni`, 'the main page');
    const window_of = (page: PageTarget) => (page === main ? 'main' : 'capture');
    const world: World = {
      home,
      vault,
      display: x.display,
      pulse,
      main,
      stderr,
      async capture() {
        let socket = '';
        await wait_for(async () => {
          socket = (await inspected_pages(port).catch(() => [])).find(([a]) => a.includes('window=capture'))?.[1] ?? '';
          return socket !== '';
        }, 'the capture window in the inspector');
        const page = await PageTarget.open(`ws://127.0.0.1:${port}${socket}`);
        pages.push(page);
        await page.until(`document.querySelector('.capture textarea') !== null`, 'the capture page');
        return page;
      },
      async click(page, selector) {
        const box = await page.eval<{ x: number; y: number } | null>(`(() => {
          const el = document.querySelector(${JSON.stringify(selector)});
          if (!el) return null;
          el.scrollIntoView({ block: 'center' });
          const r = el.getBoundingClientRect();
          return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
        })()`);
        if (!box) throw new Error('nothing to click: ' + selector);
        const id = window_id(window_of(page));
        const g = /X=(-?\d+)\s+Y=(-?\d+)/.exec(xdotool(x.display, 'getwindowgeometry', '--shell', id));
        if (!g) throw new Error('no geometry of window ' + id);
        xdotool(x.display, 'windowraise', id);
        xdotool(x.display, 'windowfocus', id);
        const [px, py] = [Number(g[1]) + box.x, Number(g[2]) + box.y];
        // `--sync` waits for the pointer to move, which it never does when it is already there.
        const at = /X=(-?\d+)\s+Y=(-?\d+)/.exec(xdotool(x.display, 'getmouselocation', '--shell'));
        if (!at || Number(at[1]) !== px || Number(at[2]) !== py) xdotool(x.display, 'mousemove', '--sync', String(px), String(py));
        xdotool(x.display, 'click', '1');
      },
      visible(label) {
        try {
          window_id(label);
          return true;
        } catch {
          return false;
        }
      },
      dialog_open() {
        return dialogs().length > 0;
      },
      cancel_dialog() {
        const id = dialogs()[0];
        if (!id) throw new Error('no dialog');
        xdotool(x.display, 'windowfocus', id);
        xdotool(x.display, 'key', 'Escape');
      },
      keys(...names) {
        xdotool(x.display, 'key', '--delay', '20', ...names);
      },
      type(text) {
        xdotool(x.display, 'type', '--delay', '20', text);
      },
      invoke(name, args = {}) {
        return main.eval(`window.__zarni.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})`);
      },
      stop,
    };
    // The main window is the one shown at the start; the capture window has its own title; any
    // other shown window of the program is a dialog.
    // A window that closes while xdotool walks the list fails the search (BadWindow): look again;
    // one that closes before its name is read is left out.
    const shown = (): { id: string; name: string }[] => {
      for (let attempt = 0; ; attempt++) {
        let ids: string[];
        try {
          ids = xdotool(x.display, 'search', '--all', '--pid', String(app!.pid), '--onlyvisible', '--name', '.')
            .split('\n')
            .filter(Boolean);
        } catch (e) {
          if (attempt < 20 && /BadWindow/.test(String(e))) continue;
          throw e;
        }
        const out: { id: string; name: string }[] = [];
        for (const id of ids) {
          try {
            out.push({ id, name: xdotool(x.display, 'getwindowname', id).trim() });
          } catch {
            // Gone meanwhile.
          }
        }
        return out;
      }
    };
    const is_capture = (name: string) => /quick capture|দ্রুত ধারণ/.test(name);
    let main_id = '';
    await wait_for(() => {
      main_id = shown().find((w) => !is_capture(w.name))?.id ?? '';
      return main_id !== '';
    }, 'the main window on the display', LIMIT);
    const dialogs = () => shown().filter((w) => w.id !== main_id && !is_capture(w.name)).map((w) => w.id);
    const window_id = (label: 'main' | 'capture'): string => {
      const all = shown();
      const found = label === 'main' ? all.find((w) => w.id === main_id) : all.find((w) => is_capture(w.name));
      if (!found) throw new Error(`no visible ${label} window among ${JSON.stringify(all)}`);
      return found.id;
    };
    return world;
  } catch (e) {
    await stop();
    throw e;
  }
}
