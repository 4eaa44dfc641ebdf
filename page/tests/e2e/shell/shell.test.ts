// The page's frame as a browser sees it: the notice outside the program, the token and Origin rules
// of `zarni-host serve`, and the page running under the strict CSP with the shell object present.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { open_browser, start_host, watch_page, remove_home, type Host } from '../harness';

let host: Host;
let browser: Awaited<ReturnType<typeof open_browser>>;

beforeAll(async () => {
  host = await start_host();
  browser = await open_browser();
});
afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (host) remove_home(host);
});

describe('outside the program', () => {
  it('the page opened from disk shows only the browser notice', async () => {
    const dist = join(dirname(dirname(process.env.ZARNI_HOST!)), 'page-dist', 'index.html');
    const page = await browser.context.newPage();
    await page.goto(pathToFileURL(dist).href);
    const notice = page.locator('.browser-notice');
    await expect.poll(() => notice.isVisible()).toBe(true);
    expect(await page.locator('button').count()).toBe(0);
    await page.close();
  });
});

describe('zarni-host serve', () => {
  it.each([
    ['a wrong token', (h: Host) => h.url.replace(/\/[0-9a-f]{32}\//, '/' + '0'.repeat(32) + '/'), [403]],
    ['no token', (h: Host) => new URL('/index.html', h.url).href, [403]],
    ['a path out of the page', (h: Host) => h.base + '..%2F..%2Fetc%2Fpasswd', [400, 404]],
    ['a file outside every vault', (h: Host) => h.base + 'asset?path=' + encodeURIComponent('/etc/passwd'), [404]],
  ])('refuses %s', async (_what, url, statuses) => {
    const r = await fetch(url(host));
    expect(statuses).toContain(r.status);
  });

  it.each([
    ['from another origin', { Origin: 'http://example.org' }, 403],
    ['without an origin', {}, 403],
  ])('refuses a call %s', async (_what, headers, status) => {
    const r = await fetch(host.base + 'invoke', { method: 'POST', headers, body: '{"name":"get_locale","args":{}}' });
    expect(r.status).toBe(status);
    expect(host.calls('get_locale')).toEqual([]);
  });

  it('carries a large call whole', async () => {
    const page = await browser.context.newPage();
    await page.goto(host.url);
    const answer = await page.evaluate(() =>
      (window as any).__zarni.invoke('Nope', { bytes: Array.from({ length: 2_000_000 }, (_, i) => i % 256) }).catch((e: unknown) => e),
    );
    expect(answer).toBe('Command Nope not found');
    await page.close();
  });

  it('refuses a WebSocket from another origin', async () => {
    const ws = new WebSocket(host.base.replace(/^http/, 'ws') + 'ws', { headers: { Origin: 'http://example.org' } } as never);
    const opened = await new Promise<boolean>((r) => {
      ws.onopen = () => r(true);
      ws.onerror = () => r(false);
    });
    expect(opened).toBe(false);
  });

  it('serves the page under the strict policy, with the shell object in place', async () => {
    const r = await fetch(host.url);
    const csp = r.headers.get('content-security-policy') ?? '';
    expect(csp).toContain("default-src 'self'");
    expect(csp).not.toContain('unsafe-eval');
    const page = await browser.context.newPage();
    const problems = watch_page(page);
    await page.goto(host.url);
    await expect.poll(() => page.evaluate(() => typeof (window as any).__zarni?.invoke)).toBe('function');
    await page.locator('header.header').waitFor();
    expect(await page.locator('.browser-notice').count()).toBe(0);
    // A command that does not exist is rejected with the dispatcher's text.
    const answer = await page.evaluate(() => (window as any).__zarni.invoke('Nope', {}).catch((e: unknown) => e));
    expect(answer).toBe('Command Nope not found');
    expect(problems.filter((p) => /Content Security Policy|eval/i.test(p))).toEqual([]);
    await page.close();
  });
});
