// The editor never loses or rewrites what the user wrote: an editor made again (after a panel, from
// the book view) shows the note as saved, and opening, switching and exporting real Markdown files
// leaves each byte for byte as it was, with no commit. The built page in Chromium against
// `zarni-host serve` on temp vaults.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { real_markdown } from '../../real_markdown';
import { note_file, hold_first, messages, open_browser, open_main, prepared_home, read_text, remove_home, start_host, text_lines, wait_for, type Host } from '../harness';

const tables = messages();
const en = (key: string) => tables.en[key] ?? key;
const bn = (key: string) => tables.bn[key] ?? tables.en[key] ?? key;
const words = (n: number) => en('ui.note.words').replace('%{words}', String(n));

let browser: Awaited<ReturnType<typeof open_browser>>;
beforeAll(async () => {
  browser = await open_browser();
});
afterAll(async () => {
  await browser?.close();
});

async function type_at_end(page: Page, text: string) {
  await page.locator('.note-text .tiptap > *').last().click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

// Makes a new note in the target folder `dir`; answers its file once its editor is the one shown.
async function new_note(page: Page, dir: string): Promise<string> {
  const before = readdirSync(dir);
  await page.locator('[data-cmd="new-note"]').click();
  let file = '';
  await wait_for(() => {
    file = readdirSync(dir).find((f) => f.endsWith('.md') && !before.includes(f)) ?? '';
    return file !== '';
  }, 'the new note');
  await expect.poll(() => page.locator('.note-title').inputValue()).toBe(file.replace(/\.md$/, ''));
  await page.locator('.note-text .tiptap').waitFor();
  return join(dir, file);
}

describe('an editor made again shows the note as saved', () => {
  let host: Host;
  let vault: string;
  let page: Page;
  let problems: string[];

  beforeAll(async () => {
    const prepared = prepared_home({
      '02-notes/Start.md': note_file('Start.\n'),
      '03-projects/Novel/Opening.md': note_file('It was a dark night.\n'),
    });
    vault = prepared.vault;
    host = await start_host([], prepared.home);
    ({ page, problems } = await open_main(browser.context, host));
  });
  afterAll(async () => {
    await page?.close();
    await host?.stop();
    if (host) remove_home(host);
  });

  it.each([
    ['recordings', 'ui.header.audio'],
    ['scans', 'ui.header.scan'],
  ])('after the %s panel is opened and closed, and typing goes on from the saved text', async (_name, key) => {
    const path = await new_note(page, join(vault, '02-notes'));
    await type_at_end(page, 'First paragraph typed by the user.');
    await wait_for(() => (read_text(path) ?? '').includes('First paragraph typed by the user.'), 'the first save');
    await page.locator('.note-state[data-pending="false"]').waitFor();

    const panel = page.locator('header .tools button', { hasText: en(key) });
    await panel.click();
    await page.locator('.note-text').waitFor({ state: 'detached' });
    await panel.click();
    await page.locator('.note-text .tiptap').waitFor();
    await expect.poll(() => page.locator('.note-text .tiptap').innerText()).toBe('First paragraph typed by the user.');
    expect(await page.locator('.note-words').textContent()).toBe(words(6));

    await type_at_end(page, '\nSecond thought.');
    await wait_for(() => (read_text(path) ?? '').includes('Second thought.'), 'the second save');
    expect(read_text(path)).toMatch(/\n\nFirst paragraph typed by the user\.\n\nSecond thought\.\n$/);
  });

  it('a chapter opened from the book view shows what was typed into it', async () => {
    await page.locator('.tree button.folder[data-path="03-projects/Novel"]').click();
    await page.locator('.into[data-target="03-projects/Novel"]').waitFor();
    const path = await new_note(page, join(vault, '03-projects', 'Novel'));
    await type_at_end(page, 'Four words typed here.');
    await wait_for(() => (read_text(path) ?? '').includes('Four words typed here.'), 'the save');
    const title = await page.locator('.note-title').inputValue();

    await page.getByRole('button', { name: en('ui.book.make'), exact: true }).click();
    const chapter = page.locator('.chapters li', { hasText: title });
    await chapter.waitFor();
    await chapter.locator('button.link').click();
    await page.locator('.note-text .tiptap').waitFor();
    await expect.poll(() => page.locator('.note-text .tiptap').innerText()).toBe('Four words typed here.');
    expect(await page.locator('.note-words').textContent()).toBe(words(4));
    await type_at_end(page, ' More.');
    await wait_for(() => (read_text(path) ?? '').includes('Four words typed here. More.'), 'the next save');
    expect(problems).toEqual([]);
  });
});


const git = (vault: string, ...args: string[]) =>
  execFileSync('git', ['-C', vault, '-c', 'user.name=Test', '-c', 'user.email=test@example.org', ...args]).toString();

const REAL = real_markdown(150, 200_000).map((f) => f.text);

describe.skipIf(REAL.length === 0)('viewing never writes', () => {
  let host: Host;
  let vault: string;
  let page: Page;
  let problems: string[];
  const files: Record<string, string> = {};
  const EXPORTS = 10;

  beforeAll(async () => {
    REAL.forEach((text, i) => (files[`02-notes/real/r${String(i).padStart(3, '0')}.md`] = text));
    const prepared = prepared_home({ ...files, '02-notes/Last.md': note_file('The last one.\n') });
    vault = prepared.vault;
    git(vault, 'init', '-q');
    git(vault, 'add', '-A');
    git(vault, 'commit', '-qm', 'The real files');
    // Every export's save dialog is cancelled.
    host = await start_host(Array.from({ length: EXPORTS }, () => null), prepared.home);
    ({ page, problems } = await open_main(browser.context, host));
  });
  afterAll(async () => {
    await page?.close();
    await host?.stop();
    if (host) remove_home(host);
  });

  it('opening, switching, opening at a passage and exporting leave every file as it was, with no commit', async () => {
    const commits = git(vault, 'rev-list', '--count', 'HEAD');
    const paths = Object.keys(files);
    let exported = 0;
    for (const [i, path] of paths.entries()) {
      const name = path.split('/').pop()!.replace(/\.md$/, '');
      if (i % 5 === 3) {
        // The way an answer's source or a search hit opens a note.
        const line = files[path].split('\n').find((l) => /^[A-Za-z][A-Za-z ]{8,}/.test(l)) ?? '';
        await page.evaluate(
          ([p, t]) =>
            (window as unknown as { __workspace: { open_note_at(p: string, t: string): Promise<void> } }).__workspace.open_note_at(p, t),
          [path, line.slice(0, 30)],
        );
      } else await page.locator(`.tree button.note[data-path="${path}"]`).click();
      await expect.poll(() => page.locator('.note-title').inputValue()).toBe(name);
      await page.locator('.note-text .tiptap').waitFor();
      if (i % 15 === 7 && exported < EXPORTS) {
        await page.getByRole('button', { name: en('ui.note.export'), exact: true }).click();
        await page.getByRole('menuitem', { name: en('ui.note.export_word') }).click();
        exported++;
        await wait_for(() => host.calls('export_word').length === exported, 'the export');
      }
    }
    await page.locator('.tree button.note[data-path="02-notes/Last.md"]').click();
    await expect.poll(() => page.locator('.note-title').inputValue()).toBe('Last');
    expect(exported).toBeGreaterThan(0);

    const changed = paths.filter((p) => readFileSync(join(vault, p), 'utf8') !== files[p]);
    expect(changed).toEqual([]);
    expect(host.calls('save_note')).toEqual([]);
    expect(git(vault, 'rev-list', '--count', 'HEAD')).toBe(commits);
    expect(git(vault, 'status', '--porcelain', '--', '02-notes')).toBe('');
    // Pictures from the web are refused by the served page's content policy; nothing else may fail.
    expect(problems.filter((p) => !/violates the following Content Security Policy directive: "img-src/.test(p))).toEqual([]);
  });

  it('an edit of one paragraph writes that paragraph and leaves the rest of the file as it was', async () => {
    const paths = Object.keys(files);
    const path = paths.find((p) => files[p].includes('\r\n')) ?? paths[0];
    await page.locator(`.tree button.note[data-path="${path}"]`).click();
    // A paragraph of plain text, so that the caret goes into its words.
    const para = page.locator('.note-text .tiptap > p:not(:has(img, a, code, br))').first();
    await para.waitFor();
    await para.click();
    await page.keyboard.press('Home');
    await page.keyboard.type('Edited ');
    const original = files[path];
    await wait_for(() => readFileSync(join(vault, path), 'utf8') !== original, 'the save');
    const now = readFileSync(join(vault, path), 'utf8');
    // In the body (saving writes the front matter its own way, and adds one where there was none),
    // one run of the original lines (the paragraph) became one line; every other line, line ends
    // included, is as it was.
    const body = (s: string) => s.replace(/^---\r?\n[\s\S]*?\r?\n---\r?\n(\r?\n)?/, '');
    const eol = original.includes('\r\n') ? '\r\n' : '\n';
    const was = body(original).split(eol);
    const is = body(now).split(eol);
    let head = 0;
    while (head < was.length && was[head] === is[head]) head++;
    let tail = 0;
    while (tail < was.length - head && was[was.length - 1 - tail] === is[is.length - 1 - tail]) tail++;
    expect(is.length - head - tail).toBe(1);
    expect(is[head]).toMatch(/^Edited /);
    expect(was.length - head - tail).toBeGreaterThan(0);
  });
});

describe('title and export menu', () => {
  let host: Host;
  let page: Page;
  let problems: string[];

  beforeAll(async () => {
    const prepared = prepared_home({ '02-notes/Menu.md': note_file('Some text.\n') });
    host = await start_host([], prepared.home);
    ({ page, problems } = await open_main(browser.context, host));
  });
  afterAll(async () => {
    await page?.close();
    await host?.stop();
    if (host) remove_home(host);
  });

  it.each([
    ['en', en],
    ['bn', bn],
  ])('in %s: Enter in the title moves the caret into the text; the export menu closes with Escape and a press outside and keeps its items on one line', async (locale, tr) => {
    await page.locator(`[data-lang="${locale}"]`).click();
    await page.locator(`html[lang="${locale}"]`).waitFor();
    await page.locator('.tree button.note[data-path="02-notes/Menu.md"]').click();
    await page.locator('.note-text .tiptap').waitFor();

    await page.locator('.note-title').click();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest('.tiptap') != null)).toBe(true);
    await page.keyboard.type(`${locale} `);
    await expect.poll(() => page.locator('.note-text .tiptap p').first().innerText()).toMatch(new RegExp(`^${locale} `));
    expect(await page.locator('.note-title').inputValue()).toBe('Menu');

    const button = page.getByRole('button', { name: tr('ui.note.export'), exact: true });
    const menu = page.locator('.export-menu');
    await button.click();
    await menu.waitFor();
    for (const key of ['ui.note.export_word', 'ui.note.export_pdf'])
      expect(await text_lines(page, `.export-menu button:has-text("${tr(key)}")`)).toBe(1);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await button.click();
    await menu.waitFor();
    await page.locator('.note-text .tiptap').click();
    await menu.waitFor({ state: 'detached' });
    expect(problems).toEqual([]);
  });

  it.each([
    ['en', en],
    ['bn', bn],
  ])('in %s: a rename on Enter shows at once that it is under way', async (locale, tr) => {
    await page.locator(`[data-lang="${locale}"]`).click();
    await page.locator(`html[lang="${locale}"]`).waitFor();
    const from = locale === 'en' ? 'Menu' : 'Renamed en';
    await page.locator(`.tree button.note[data-path="02-notes/${from}.md"]`).click();
    await expect.poll(() => page.locator('.note-title').inputValue()).toBe(from);
    const held = await hold_first(page, 'rename_note');
    await page.locator('.note-title').fill(`Renamed ${locale}`);
    await page.locator('.note-title').press('Enter');
    await expect.poll(() => held.arrived).toBe(true);
    expect(await page.locator('.note-state').textContent()).toBe(tr('ui.note.renaming'));
    held.release();
    await expect.poll(() => page.locator('.note-state').textContent()).toBe(tr('ui.note.saved'));
    await expect.poll(() => page.locator('.note-title').inputValue()).toBe(`Renamed ${locale}`);
    expect(problems).toEqual([]);
  });
});
