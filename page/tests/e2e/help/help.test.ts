// The manual and its help panel end to end: the built page in Chromium against the real dispatcher
// (`zarni-host serve`). Help is answered by the local model whatever the settings choose, so the host
// gets a stand-in of that model (make_model.py: the build's tiny model writer, files at the
// catalogue's sizes) whose reply is one short answer citing the second passage sent.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { messages, open_browser, open_main, remove_home, SHOTS, start_host } from '../harness';

const tables = messages();
const text = (lang: 'en' | 'bn', key: string) => tables[lang][key] ?? tables.en[key] ?? key;

let browser: Awaited<ReturnType<typeof open_browser>>;
let models = '';
beforeAll(async () => {
  const writer = process.env.ZARNI_MAKE_MODELS;
  if (!writer) throw new Error('ZARNI_MAKE_MODELS is not set');
  models = mkdtempSync(join(tmpdir(), 'zarni-help-model-'));
  execFileSync('python3', [join(dirname(fileURLToPath(import.meta.url)), 'make_model.py'), writer, join(models, 'gemma')], {
    stdio: 'inherit',
  });
  browser = await open_browser();
});
afterAll(async () => {
  await browser?.close();
  if (models) rmSync(models, { recursive: true, force: true });
});

// A home with settings of its own (no vault yet: the manual is there before any vault is).
function home_with(locale: 'en' | 'bn', settings: Record<string, unknown> = {}): string {
  const home = mkdtempSync(join(tmpdir(), 'zarni-e2e-'));
  mkdirSync(join(home, 'config', 'app.zarni.desktop'), { recursive: true });
  writeFileSync(join(home, 'config', 'app.zarni.desktop', 'settings.json'), JSON.stringify({ locale, tour_seen: true, ...settings }));
  return home;
}

const CASES = [
  { lang: 'en', search: 'rsync', question: 'How do I back up my notes?', answer: 'Hello ব।' },
  { lang: 'bn', search: 'ব্যাকআপের', question: 'আমার নোটের ব্যাকআপ কীভাবে নেব?', answer: 'Hello ব।' },
] as const;

describe('the manual', () => {
  it.each(CASES)('in $lang: searched, opened at a hit, and a help answer whose source opens the backup chapter at its section', async ({ lang, search, question, answer }) => {
    const host = await start_host([], home_with(lang), { ZARNI_GEMMA: join(models, 'gemma') });
    try {
      const { page, problems } = await open_main(browser.context, host);
      await page.locator('header [data-tour="manual"]').click();
      const view = page.locator('.manual-view');
      await view.waitFor();
      await expect.poll(() => view.locator('h2').first().textContent()).toBe(text(lang, 'ui.manual.title'));
      // The chapter list, the first chapter shown.
      await view.locator('.manual-list [data-chapter="08-backup"]').waitFor();
      await view.locator('.manual-chapter .ProseMirror').waitFor();
      await page.screenshot({ path: join(SHOTS, `manual-${lang}.png`) });

      // The search lists the chapters holding the words; a hit opens its chapter with the word highlighted.
      await view.locator('.manual-search').fill(search);
      const hit = view.locator('.manual-hits [data-hit="08-backup"]');
      await hit.waitFor();
      expect(await hit.locator('mark').textContent()).toBe(search);
      await hit.click();
      await expect.poll(() => view.locator('.manual-chapter').getAttribute('data-chapter')).toBe('08-backup');
      await expect.poll(() => view.locator('.manual-chapter .cited').allTextContents()).toEqual([search]);
      await page.screenshot({ path: join(SHOTS, `manual-search-${lang}.png`) });
      // A click in the chapter clears the highlight; an emptied field shows the chapters again.
      await view.locator('.manual-chapter .ProseMirror p').first().click();
      await expect.poll(() => view.locator('.manual-chapter .cited').count()).toBe(0);
      await view.locator('.manual-search').fill('');
      await view.locator('.manual-list [data-chapter="08-backup"]').waitFor();

      // A help question: the page sends the passages it chose, all of the backup chapter.
      expect(await view.locator('.help-panel .note').first().textContent()).toBe(text(lang, 'ui.help.intro'));
      await view.locator('.help-form textarea').fill(question);
      await view.locator('.help-form textarea').press('Enter');
      const turn = view.locator('.help-turn').first();
      await expect.poll(() => turn.getAttribute('data-state')).toBe('done');
      const call = host.calls('ask_help')[0] as { question: string; passages: { title: string; text: string }[] };
      expect(call.question).toBe(question);
      expect(call.passages.length).toBeGreaterThanOrEqual(2);
      expect(call.passages.length).toBeLessThanOrEqual(4);
      const chapter_title = await page.evaluate(
        () => document.querySelector('.manual-list [data-chapter="08-backup"]')?.textContent?.trim() ?? '',
      );
      for (const p of call.passages) expect(p.title.startsWith(chapter_title)).toBe(true);
      // The answer cleaned up (no blank before the full stop, a danda after Bengali), and its one source.
      expect(await turn.locator('.help-answer p').allTextContents()).toEqual([answer]);
      expect(await turn.locator('.help-from span').first().textContent()).toBe(text(lang, 'ui.help.from'));
      const source = turn.locator('.help-source');
      expect(await source.count()).toBe(1);
      const cited = call.passages[1].title;
      expect((await source.textContent())?.trim()).toBe(cited.replaceAll(' > ', ' › '));
      await page.screenshot({ path: join(SHOTS, `help-${lang}.png`) });
      // Reading the answer aloud first offers the local voices it needs, none being installed here.
      await turn.locator('[data-cmd="help-read"]').click();
      await expect.poll(() => turn.locator('.model-need').evaluateAll((els) => els.map((e) => e.getAttribute('data-model'))))
        .toEqual(['voice-bn', 'voice-en']);

      // The source opens the backup chapter at the passage's section: its heading highlighted, near the top.
      await view.locator('.manual-list button').first().click();
      await source.click();
      await expect.poll(() => view.locator('.manual-chapter').getAttribute('data-chapter')).toBe('08-backup');
      const heading = cited.slice(cited.indexOf(' > ') + 3);
      await expect.poll(() => view.locator('.manual-chapter .manual-target').allTextContents()).toEqual([heading]);
      const offset = await page.evaluate(() => {
        const pane = document.querySelector('.manual-chapter')!.getBoundingClientRect();
        const target = document.querySelector('.manual-target')!.getBoundingClientRect();
        return target.top - pane.top;
      });
      expect(Math.abs(offset - 12)).toBeLessThan(2);
      await page.screenshot({ path: join(SHOTS, `help-source-${lang}.png`) });

      // Escape closes the manual.
      await page.keyboard.press('Escape');
      await expect.poll(() => page.locator('.manual-view').count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });

  // Without the local model the panel says so before and after asking; with AI off it points to the settings.
  it.each([
    { settings: {}, code: 'err.ai.local_missing' },
    { settings: { ai_enabled: false }, code: 'err.ai.off' },
  ])('a help question fails with $code, shown with its way out', async ({ settings, code }) => {
    const empty = mkdtempSync(join(tmpdir(), 'zarni-no-model-'));
    const host = await start_host([], home_with('en', settings), { ZARNI_GEMMA: empty });
    try {
      const { page, problems } = await open_main(browser.context, host);
      await page.locator('header [data-tour="manual"]').click();
      const panel = page.locator('.manual-view .help-panel');
      await expect.poll(() => panel.locator('> .note').textContent()).toBe(text('en', 'ui.help.model_needed'));
      await panel.locator('> .model-need[data-model="ai"]').waitFor();
      await panel.locator('.help-form textarea').fill('How do I back up my notes?');
      await panel.locator('.help-form button[type="submit"]').click();
      const turn = panel.locator('.help-turn').first();
      await expect.poll(() => turn.getAttribute('data-state')).toBe('failed');
      expect(await turn.locator('.error').textContent()).toBe(text('en', code));
      if (code === 'err.ai.local_missing') expect(await turn.locator('.model-need[data-model="ai"]').count()).toBe(1);
      else expect(await turn.locator('button').allTextContents()).toEqual([text('en', 'ui.help.to_settings')]);
      // The panel takes a new question once the turn has failed.
      expect(await panel.locator('.help-form button[type="submit"]').isDisabled()).toBe(true);
      await panel.locator('.help-form textarea').fill('again');
      expect(await panel.locator('.help-form button[type="submit"]').isDisabled()).toBe(false);
      await page.screenshot({ path: join(SHOTS, `help-failed-${code}.png`) });
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
      rmSync(empty, { recursive: true, force: true });
    }
  });
});
