// The finding and organising panels end to end: the built page in Chromium against the real
// dispatcher (`zarni-host serve`) on a temp vault. Panels whose commands the native side does not
// offer yet run their tests once the command is offered.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { note_file, hold_first, messages, text_lines, open_browser, prepared_home, open_main, read_text as read_file, remove_home, settled, SHOTS, start_host, wait_for, type Host } from '../harness';
import { private_keyring } from './keyring';
import { COMMANDS } from '../../../src/lib/commands';

const tables = messages();
const en = (key: string) => tables.en[key] ?? key;
const bn = (key: string) => tables.bn[key] ?? tables.en[key] ?? key;

let browser: Awaited<ReturnType<typeof open_browser>>;
beforeAll(async () => {
  browser = await open_browser();
});
afterAll(async () => {
  await browser?.close();
});


const hit_paths = (page: Page) => page.locator('.search-hits .hit').evaluateAll((b) => b.map((e) => e.getAttribute('data-path')));

describe('search box', () => {
  it('a search typed in Bengali shows only the later answer, even when the earlier one comes last', async () => {
    const { home } = prepared_home({
      '02-notes/ভাষা.md': note_file('# ভাষা\n\nবাংলা ভাষার কবিতা পড়ি।\n'),
      '02-notes/দেশ.md': note_file('# দেশ\n\nবাংলাদেশ আমার দেশ।\n'),
    }, 'bn');
    const host = await start_host([], home);
    try {
      const { page, problems } = await open_main(browser.context, host);
      // The host's real answer to "বাংলা" is held back on its way to the page until the test lets it through.
      let held = 0;
      let delivered = false;
      let release!: () => void;
      const gate = new Promise<void>((r) => (release = r));
      await page.route('**/invoke?*', async (route) => {
        const msg = route.request().postDataJSON() as { name: string; args?: string };
        if (msg.name !== 'search_notes' || JSON.parse(msg.args ?? '{}').query !== 'বাংলা') return route.continue();
        const answer = await route.fetch();
        held++;
        await gate;
        await route.fulfill({ response: answer });
        delivered = true;
      });
      const box = page.locator('input.search');
      // The search answers once the vault's notes are read.
      await wait_for(() => page.evaluate(async () => {
        const hits = await (window as unknown as { __zarni: { invoke: (n: string, a: unknown) => Promise<unknown[]> } }).__zarni
          .invoke('search_notes', { query: 'বাংলাদেশ' });
        return hits.length > 0;
      }), 'the index to hold the notes');
      expect(await page.locator('.tree').count()).toBe(1);
      await box.pressSequentially('বাংলা');
      expect(await page.locator('.tree').count()).toBe(0);
      await wait_for(() => held === 1, 'the first search held');
      await box.pressSequentially('দেশ');
      await expect.poll(() => hit_paths(page)).toEqual(['02-notes/দেশ.md']);
      release();
      await wait_for(() => delivered, 'the late answer');
      // The late answer has reached the page once a later call has come back through the same channel.
      await page.evaluate(() => (window as unknown as { __zarni: { invoke: (n: string) => Promise<unknown> } }).__zarni.invoke('index_status'));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
      expect(await hit_paths(page)).toEqual(['02-notes/দেশ.md']);
      expect(await page.locator('.search-hits .hit-snippet').first().textContent()).toMatch(/বাংলাদেশ/);
      expect(host.calls('search_notes').map((a) => (a as { query: string }).query)).toContain('বাংলাদেশ');
      await page.screenshot({ path: join(SHOTS, 'search-bn.png') });

      // A click on a hit opens its note; Escape empties the box and the tree comes back.
      await page.locator('.search-hits .hit').first().click();
      await expect.poll(() => page.locator('.note-title').inputValue()).toBe('দেশ');
      await expect.poll(() => page.locator('.search-hits .hit.open').count()).toBe(1);
      await box.press('Escape');
      await expect.poll(() => box.inputValue()).toBe('');
      await page.locator('.tree').waitFor();

      // Ctrl+K from anywhere focuses and selects the box; a query without hits says so.
      await page.locator('.note-title').click();
      await page.keyboard.press('Control+K');
      await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains('search'))).toBe(true);
      await page.keyboard.type('zzqqxx');
      await expect.poll(() => page.locator('.search-none').textContent()).toBe(bn('ui.search.none'));
      await page.keyboard.press('Control+K');
      expect(await page.evaluate(() => {
        const el = document.activeElement as HTMLInputElement;
        return el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0);
      })).toBe('zzqqxx');
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });

  it('the status line under the box tells the index state in words', async () => {
    const { home } = prepared_home({ '02-notes/a.md': note_file('# a\n\ntext\n') }, 'en');
    const host = await start_host([], home);
    try {
      const { page, problems } = await open_main(browser.context, host);
      const status = await page.evaluate(() => (window as unknown as { __zarni: { invoke: (n: string) => Promise<{ state: string }> } }).__zarni.invoke('index_status'));
      if (status.state === 'ready') {
        await expect.poll(() => page.locator('.index-status').count()).toBe(0);
      } else {
        const line = page.locator('.index-status');
        await line.waitFor();
        const state = (await line.getAttribute('data-state'))!;
        const text = (await line.textContent())!.trim();
        if (state === 'embedding') expect(text.startsWith(en('status.index.embedding').split('%{')[0])).toBe(true);
        else expect(text).toBe(en('status.index.' + state));
      }
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('quick checks', () => {
  it('lists the slips of the open note with their context, selects one, and a fix changes the note', async () => {
    const { home, vault } = prepared_home({ '02-notes/চিঠি.md': note_file('# চিঠি\n\nআমি ভাত খাই । তারপর the the ঘুম (আসে\n') }, 'bn');
    const host = await start_host([], home);
    try {
      const { page, problems } = await open_main(browser.context, host);
      await page.locator('.tree button.note[data-path="02-notes/চিঠি.md"]').click();
      await page.locator('.note-text .tiptap').waitFor();
      await page.getByRole('button', { name: bn('ui.check.note'), exact: true }).click();
      const items = page.locator('.checks-panel li');
      await expect.poll(() => items.evaluateAll((l) => l.map((e) => e.getAttribute('data-kind')))).toEqual(['space_before', 'doubled', 'unclosed']);
      expect(await page.locator('.checks-panel h3').textContent()).toBe(bn('ui.check.title').replace('%{count}', '৩'));
      const line = 'আমি ভাত খাই । তারপর the the ঘুম (আসে';
      const blank = line.indexOf(' ।');
      expect(await items.first().locator('.context').textContent()).toBe(line.slice(0, blank) + ' ' + line.slice(blank + 1, blank + 15) + '…');
      await items.nth(1).locator('.check-at').click();
      await expect.poll(() => page.evaluate(() => getSelection()?.toString())).toBe(' the');
      await page.screenshot({ path: join(SHOTS, 'checks-bn.png') });
      // The rows above the note start where the note does.
      const left = (sel: string) => page.locator(sel).first().evaluate((el) => Math.round(el.getBoundingClientRect().left));
      const note_left = await left('.note-editor');
      for (const row of ['.note-tools', '.checks-panel', ...(COMMANDS.speak && COMMANDS.voice_info ? ['.reading-bar'] : [])])
        expect({ row, left: await left(row) }).toEqual({ row, left: note_left });
      await items.first().getByRole('button', { name: bn('ui.check.fix') }).click();
      await expect.poll(() => items.count()).toBe(2);
      await wait_for(() => (read_file(join(vault, '02-notes/চিঠি.md')) ?? '').includes('আমি ভাত খাই। তারপর'), 'the fixed note saved');
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('ask and review panels', () => {
  it('open from the header in both languages; a panel whose command is not offered shows no control for it', async () => {
    const { home } = prepared_home({ '02-notes/a.md': note_file('# a\n\ntext\n') }, 'bn');
    const host = await start_host([], home);
    try {
      const { page, problems } = await open_main(browser.context, host);
      for (const [lang, tr] of [['bn', bn], ['en', en]] as const) {
        if (lang === 'en') {
          await page.locator('button[data-lang="en"]').click();
          await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('en');
        }
        await page.getByRole('button', { name: tr('ui.header.ask'), exact: true }).click();
        const ask = page.locator('.ask-panel');
        await ask.waitFor();
        expect(await ask.locator('h2').textContent()).toBe(tr('ui.ask.title'));
        expect([tr('ui.ask.intro_local'), tr('ui.ask.intro')]).toContain(await ask.locator('p.note').textContent());
        expect(await ask.locator('textarea').count()).toBe(COMMANDS.ask ? 1 : 0);
        await page.screenshot({ path: join(SHOTS, `ask-${lang}.png`) });
        // The title and the close button share one line, each on one line of its own.
        expect([await text_lines(page, '.ask-panel .panel-head h2'), await text_lines(page, '.ask-panel .panel-head .close')]).toEqual([1, 1]);
        await page.getByRole('button', { name: tr('ui.header.review'), exact: true }).click();
        const review = page.locator('.review-panel');
        await review.waitFor();
        expect(await page.locator('.ask-panel').count()).toBe(0);
        expect(await review.locator('h2').textContent()).toBe(tr('ui.review.title'));
        if (!COMMANDS.weekly_review) expect(await review.locator('[data-cmd="review-write"]').count()).toBe(0);
        if (!COMMANDS.draft_wiki) expect(await review.locator('.review-wiki').count()).toBe(0);
        await page.screenshot({ path: join(SHOTS, `review-${lang}.png`) });
        expect([await text_lines(page, '.review-panel .panel-head h2'), await text_lines(page, '.review-panel .panel-head .close')]).toEqual([1, 1]);
        await review.locator('button.close').click();
        await expect.poll(() => page.locator('.review-panel').count()).toBe(0);
      }
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('settings forms', () => {
  const checkbox = (sel: string) => ({ sel, set: (page: Page) => page.locator(sel).click(), read: (page: Page) => page.locator(sel).isChecked() });
  const choice = (sel: string, value: string) => ({ sel, set: (page: Page) => page.locator(sel).selectOption(value).then(() => {}), read: (page: Page) => page.locator(sel).inputValue() });
  const radio = (sel: string) => ({ sel, set: (page: Page) => page.locator(sel).check(), read: (page: Page) => page.locator(sel).isChecked() });
  // Each form: two changes, the second made while the answer to the first is still held back; both
  // stay on screen after the late answer, and both are in the settings file.
  const FORMS = [
    { tab: 'dictation', command: 'set_dictation_options', first: choice('select[data-dictation="engine"]', 'elevenlabs'), first_shown: 'elevenlabs',
      second: choice('select[data-dictation="engineEn"]', 'google'), second_shown: 'google',
      stored: { dictation_engine: 'elevenlabs', dictation_engine_en: 'google' } },
    { tab: 'voice', command: 'set_voice_options', first: choice('select[data-engine="bn"]', 'google'), first_shown: 'google',
      second: choice('select[data-engine="en"]', 'openai'), second_shown: 'openai',
      stored: { voice_engine: 'google', voice_engine_en: 'openai' } },
    { tab: 'ai', command: 'set_ai_options', first: radio('.tab-body input[name="provider"] >> nth=1'), first_shown: true,
      second: checkbox('.tab-body label.switch input'), second_shown: false,
      stored: { ai_provider: 'claude', ai_enabled: false }, preset: { ai_enabled: true } },
  ];

  it.each(FORMS)('two changes of the $tab form made at once both stay', async (form) => {
    const { home } = prepared_home({}, 'en');
    const settings_file = join(home, 'config', 'app.zarni.desktop', 'settings.json');
    if ('preset' in form) writeFileSync(settings_file, JSON.stringify({ ...JSON.parse(read_file(settings_file)!), ...form.preset }));
    const host = await start_host([], home);
    try {
      const { page, problems } = await open_main(browser.context, host);
      await page.locator('[data-cmd="settings"]').click();
      await page.locator(`.tabs button[data-tab="${form.tab}"]`).click();
      await page.locator(form.second.sel).waitFor();
      const held = await hold_first(page, form.command);
      await form.first.set(page);
      await wait_for(() => held.arrived, 'the first answer held');
      await form.second.set(page);
      await wait_for(() => host.calls(form.command).length === 2, 'the second call');
      await settled(page);
      held.release();
      await wait_for(() => held.delivered, 'the late answer');
      await settled(page);
      expect(await form.first.read(page)).toBe(form.first_shown);
      expect(await form.second.read(page)).toBe(form.second_shown);
      const settings = JSON.parse(read_file(settings_file) ?? '{}');
      expect(settings).toMatchObject(form.stored);
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('keys form', () => {
  it.each(['en', 'bn'] as const)('a key typed while the last one saves stays in its field; the notice names the service, and a repeat replaces it (%s)', async (locale) => {
    const keyring = await private_keyring();
    const { home } = prepared_home({}, locale);
    const host = await start_host([], home, { DBUS_SESSION_BUS_ADDRESS: keyring.address });
    try {
      const { page, problems } = await open_main(browser.context, host);
      await page.locator('[data-cmd="settings"]').click();
      await page.locator('.tabs button[data-tab="keys"]').click();
      const form = page.locator('form.key-form[data-service="claude"]');
      const field = form.locator('input[type="password"]');
      const held = await hold_first(page, 'set_api_key');
      await field.fill('sk-ant-first-key-0123456789');
      await form.locator('button[type="submit"]').click();
      await wait_for(() => held.arrived, 'the first key saved, its answer held');
      await field.fill('sk-ant-second-key-0123456789');
      held.release();
      await wait_for(() => held.delivered, 'the late answer');
      await settled(page);
      expect(await field.inputValue()).toBe('sk-ant-second-key-0123456789');
      const saved = page.locator('.notice[data-key="status.key_saved_for"]');
      await expect.poll(() => saved.count()).toBe(1);
      expect(await saved.textContent()).toContain((tables[locale]['status.key_saved_for'] ?? '').replace('%{service}', 'Claude (Anthropic)'));

      await form.locator('button[type="submit"]:not([disabled])').click();
      await expect.poll(() => field.inputValue()).toBe('');
      await wait_for(() => host.lines.filter((l) => l.startsWith('call set_api_key ')).length === 2, 'the second key saved');
      await settled(page);
      expect(await saved.count()).toBe(1);
      await page.screenshot({ path: join(SHOTS, `key-saved-${locale}.png`) });
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
      await keyring.stop();
    }
  });
});

describe('AI settings', () => {
  it('the AI tab switches AI and the service, and the Keys tab keeps and removes a key', async () => {
    const keyring = await private_keyring();
    const { home } = prepared_home({}, 'en');
    const host = await start_host([], home, { DBUS_SESSION_BUS_ADDRESS: keyring.address });
    try {
      const { page, problems } = await open_main(browser.context, host);
      await page.locator('[data-cmd="settings"]').click();
      await page.locator('.tabs button[data-tab="ai"]').click();
      const enabled = page.locator('.tab-body label.switch input');
      await enabled.waitFor();
      const was = await enabled.isChecked();
      await enabled.click();
      await wait_for(() => host.calls('set_ai_options').length === 1, 'set_ai_options');
      expect((host.calls('set_ai_options')[0] as { enabled: boolean }).enabled).toBe(!was);
      await expect.poll(() => enabled.isChecked()).toBe(!was);
      if (!(await enabled.isChecked())) await enabled.click();
      await page.locator('.tab-body input[name="provider"]').nth(1).check();
      await wait_for(() => host.calls('set_ai_options').some((a) => (a as { provider: string }).provider === 'claude'), 'provider claude');
      await page.screenshot({ path: join(SHOTS, 'settings-ai-claude-en.png') });

      await page.locator('.tabs button[data-tab="keys"]').click();
      const form = page.locator('form.key-form[data-service="claude"]');
      await form.locator('input[type="password"]').fill('sk-ant-test-key-0123456789');
      await form.locator('button[type="submit"]').click();
      await expect.poll(() => form.locator('span').first().textContent()).toBe(en('ui.settings.key_saved'));
      // The key is shown nowhere and logged nowhere.
      expect(await page.content()).not.toContain('sk-ant-test-key-0123456789');
      expect(host.lines.some((l) => l.includes('sk-ant-test-key-0123456789'))).toBe(false);
      await form.getByRole('button', { name: en('ui.settings.key_remove') }).click();
      await expect.poll(() => form.locator('span').first().textContent()).toBe(en('ui.settings.key_none'));
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
      await keyring.stop();
    }
  });
});
