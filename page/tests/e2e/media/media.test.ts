// The sound, scan and book views end to end: the built page in Chromium against the real
// dispatcher (`zarni-host serve`) on a temp vault. Views whose commands are not offered yet wait.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { COMMANDS } from '../../../src/lib/commands';
import { messages, open_browser, remove_home, SHOTS, start_host, wait_for, watch_page, type Host } from '../harness';

const tables = messages();
const en = (key: string) => tables.en[key] ?? key;

let browser: Awaited<ReturnType<typeof open_browser>>;
beforeAll(async () => {
  browser = await open_browser();
});
afterAll(async () => {
  await browser?.close();
});

function prepared_home(files: Record<string, string>, locale = 'en'): { home: string; vault: string } {
  const home = execFileSync('mktemp', ['-d', '/tmp/zarni-e2e-XXXXXX']).toString().trim();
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

const note_file = (body: string) => `---\ntags: []\ncreated: 2026-12-01T10:00:00+00:00\n---\n\n${body}`;

async function open_main(host: Host): Promise<{ page: Page; problems: string[] }> {
  const page = await browser.context.newPage();
  const problems = watch_page(page);
  await page.goto(host.url);
  await page.locator('header.header').waitFor();
  return { page, problems };
}

const BOOK = {
  '03-projects/Novel/One.md': note_file('# One\n\nThe first chapter has these words.\n'),
  '03-projects/Novel/Two.md': note_file('# Two\n\nThe second chapter.\n'),
  '03-projects/Novel/Three.md': note_file('# Three\n\nThe third chapter, the last one.\n'),
  '03-projects/Novel/.book.json': JSON.stringify({ title: 'Novel', author: 'A. Writer', order: ['One.md', 'Two.md', 'Three.md'], target_words: null }),
};

async function open_book(page: Page) {
  await page.locator('.tree button.folder[data-path="03-projects/Novel"]').click();
  await page.getByRole('button', { name: en('ui.book.open') }).click();
  await page.locator('.book-view li[data-chapter]').first().waitFor();
}

const chapters = (page: Page) => page.locator('.book-view li[data-chapter]').evaluateAll((els) => els.map((e) => e.getAttribute('data-chapter')));

describe('the book view', () => {
  it.runIf(COMMANDS.read_book && COMMANDS.order_chapters)('moving chapter 3 up sends the whole list, and a Bengali target is saved as its number', async () => {
    const prepared = prepared_home(BOOK);
    const host = await start_host([], prepared.home);
    try {
      const { page, problems } = await open_main(host);
      await open_book(page);
      await page.locator('li[data-chapter="03-projects/Novel/Three.md"] [data-cmd="up"]').click();
      await wait_for(() => host.calls('order_chapters').length === 1, 'order_chapters');
      expect(host.calls('order_chapters')[0]).toEqual({
        folder: '03-projects/Novel',
        paths: ['03-projects/Novel/One.md', '03-projects/Novel/Three.md', '03-projects/Novel/Two.md'],
      });
      await expect.poll(() => chapters(page)).toEqual(['03-projects/Novel/One.md', '03-projects/Novel/Three.md', '03-projects/Novel/Two.md']);
      const order = JSON.parse(readFileSync(join(prepared.vault, '03-projects/Novel/.book.json'), 'utf8')).order as string[];
      expect(order.map((p) => p.replace(/^.*\//, ''))).toEqual(['One.md', 'Three.md', 'Two.md']);

      // The first chapter cannot move up, the last cannot move down.
      await expect.poll(() => page.locator('.book-view li[data-chapter] [data-cmd="up"]').first().isDisabled()).toBe(true);
      await expect.poll(() => page.locator('.book-view li[data-chapter] [data-cmd="down"]').last().isDisabled()).toBe(true);

      // Leaving an unchanged field calls nothing.
      await page.locator('[data-field="title"]').focus();
      await page.locator('[data-field="author"]').focus();
      await page.locator('[data-field="title"]').focus();
      expect(host.calls('set_book')).toEqual([]);

      // A target the book file cannot hold is refused in the field.
      await page.locator('[data-field="target"]').fill('99999999999');
      await page.locator('[data-field="target"]').press('Enter');
      await page.locator('.book-view .field-error').waitFor();
      expect(host.calls('set_book')).toEqual([]);

      await page.locator('[data-field="target"]').fill('৫০০০');
      await page.locator('[data-field="target"]').press('Enter');
      await wait_for(() => host.calls('set_book').length === 1, 'set_book');
      expect(host.calls('set_book')[0]).toMatchObject({ folder: '03-projects/Novel', targetWords: 5000 });
      await page.locator('.book-view [data-percent]').waitFor();
      const book = JSON.parse(readFileSync(join(prepared.vault, '03-projects/Novel/.book.json'), 'utf8'));
      expect(book.target_words).toBe(5000);
      expect(await page.locator('[data-field="target"]').inputValue()).toBe('5000');

      // "0" removes the target again.
      await page.locator('[data-field="target"]').fill('0');
      await page.locator('[data-field="target"]').press('Enter');
      await wait_for(() => host.calls('set_book').length === 2, 'set_book again');
      expect(host.calls('set_book')[1]).toMatchObject({ targetWords: null });
      await expect.poll(() => page.locator('.book-view [data-percent]').count()).toBe(0);

      // Alignment: the chosen value again does nothing; the other one is sent.
      await page.locator('[data-align="left"]').click();
      await page.locator('[data-align="justify"]').click();
      await wait_for(() => host.calls('set_book_align').length === 1, 'set_book_align');
      expect(host.calls('set_book_align')).toEqual([{ folder: '03-projects/Novel', align: 'justify' }]);
      await page.locator('[data-heading-align="center"]').click();
      await wait_for(() => host.calls('set_book_heading_align').length === 1, 'set_book_heading_align');
      expect(host.calls('set_book_heading_align')[0]).toEqual({ folder: '03-projects/Novel', headingAlign: 'center' });

      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, 'book-en.png') });
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });

  it.runIf(COMMANDS.export_book)('exports the book to EPUB and Word through the file dialog', async () => {
    const prepared = prepared_home(BOOK);
    const epub = join(prepared.home, 'out', 'Novel.epub');
    const docx = join(prepared.home, 'out', 'Novel.docx');
    mkdirSync(join(prepared.home, 'out'), { recursive: true });
    const host = await start_host([epub, docx], prepared.home);
    try {
      const { page, problems } = await open_main(host);
      await open_book(page);
      await page.locator('[data-export="epub"]').click();
      await wait_for(() => existsSync(epub) && host.calls('export_book').length === 1, 'the EPUB file');
      await page.locator('.notices', { hasText: epub }).waitFor();
      expect(host.calls('export_book')[0]).toEqual({ folder: '03-projects/Novel', kind: 'epub' });
      // The root's epubcheck is the Java archive itself.
      execFileSync('sh', ['-c', 'java -jar "$(command -v epubcheck)" --quiet "$1"', 'sh', epub], { stdio: 'pipe' });

      await expect.poll(() => page.locator('[data-export="word"]').isEnabled()).toBe(true);
      await page.locator('[data-export="word"]').click();
      await wait_for(() => existsSync(docx) && host.calls('export_book').length === 2, 'the Word file');
      expect(readFileSync(docx).subarray(0, 2).toString('latin1')).toBe('PK');
      await expect.poll(() => page.title()).toBe('Zarni');
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });

  it.runIf(COMMANDS.read_book)('in Bengali the book view shows no English text', async () => {
    const prepared = prepared_home(BOOK, 'bn');
    const host = await start_host([], prepared.home);
    try {
      const { page } = await open_main(host);
      await page.locator('.tree button.folder[data-path="03-projects/Novel"]').click();
      await page.getByRole('button', { name: tables.bn['ui.book.open'] }).click();
      await page.locator('.book-view li[data-chapter]').first().waitFor();
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, 'book-bn.png') });
      // Everything but the chapter titles, the fields' values and product names is Bengali.
      const text = await page.locator('.book-view').evaluate((el) => {
        const copy = el.cloneNode(true) as HTMLElement;
        copy.querySelectorAll('li[data-chapter] .link').forEach((b) => b.remove());
        return copy.innerText;
      });
      expect(text.replace(/EPUB|PDF|Word/g, '')).not.toMatch(/[A-Za-z]/);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('reading aloud', () => {
  it.runIf(COMMANDS.speak && COMMANDS.voice_info)('reads from the sentence holding the caret, sentence by sentence as the rules cut them', async () => {
    const prepared = prepared_home({
      '02-notes/Read me.md': note_file('Dr. Rahman came. He sat down.\n\nআমি এলাম। "তুমি এলে।" শেষ\n'),
    });
    // Both languages go to a service, so nothing needs a local voice and the page says what is sent.
    const settings = join(prepared.home, 'config', 'app.zarni.desktop', 'settings.json');
    writeFileSync(settings, JSON.stringify({ ...JSON.parse(readFileSync(settings, 'utf8')), voice_engine: 'openai', voice_engine_en: 'openai' }));
    const host = await start_host([], prepared.home);
    try {
      const { page } = await open_main(host);
      await page.locator('.tree button.note', { hasText: 'Read me' }).click();
      await page.locator('.note-text .tiptap p').first().waitFor();
      // The caret inside "Rahman came.": reading starts at that sentence, after "Dr.".
      await page.locator('.note-text .tiptap').click();
      await page.evaluate(() => {
        const p = document.querySelector('.note-text .tiptap p')!;
        const text = p.firstChild!;
        const r = document.createRange();
        r.setStart(text, 6);
        r.collapse(true);
        const sel = getSelection()!;
        sel.removeAllRanges();
        sel.addRange(r);
      });
      await page.locator('[data-cmd="read"]').click();
      await wait_for(() => host.calls('speak').length >= 1, 'speak');
      expect(host.calls('speak')[0]).toEqual({ text: 'Rahman came.' });
      // Without a key the service refuses: the reading stops with a notice and the bar is idle again.
      await page.locator('.reading-bar[data-reading="idle"]').waitFor();
      await page.locator('.notices .notice.error').first().waitFor();

      // A selection across the Bengali paragraph reads the sentences it touches: the closing quote
      // stays with its sentence, and a sentence without an end mark ends at the paragraph's end.
      await page.evaluate(() => {
        const p = document.querySelectorAll('.note-text .tiptap p')[1]!;
        const r = document.createRange();
        r.selectNodeContents(p);
        const sel = getSelection()!;
        sel.removeAllRanges();
        sel.addRange(r);
      });
      const before = host.calls('speak').length;
      await page.locator('[data-cmd="read"]').click();
      await wait_for(() => host.calls('speak').length > before, 'speak again');
      expect(host.calls('speak')[before]).toEqual({ text: 'আমি এলাম।' });
      // The next sentence is fetched ahead only once the first one has sound, so it is not asked for.
      await page.locator('.reading-bar[data-reading="idle"]').waitFor();
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('the scan panel and the reading-aloud settings', () => {
  it.each(['en', 'bn'] as const)('are shown in %s (screenshots)', async (locale) => {
    const prepared = prepared_home({ '02-notes/A.md': note_file('Text.\n') }, locale);
    const host = await start_host([], prepared.home);
    try {
      const { page, problems } = await open_main(host);
      mkdirSync(SHOTS, { recursive: true });
      if (COMMANDS.scan_info) {
        await page.getByRole('button', { name: tables[locale]['ui.header.scan'], exact: true }).click();
        await page.locator('.scan-panel fieldset').first().waitFor();
        await wait_for(() => host.calls('scan_info').length > 0, 'scan_info');
        await page.screenshot({ path: join(SHOTS, `scan-${locale}.png`) });
        const text = await page.locator('.scan-panel').innerText();
        if (locale === 'bn') expect(text.replace(/Zarni|PNG|JPEG|PDF|Tesseract|Claude|Anthropic|OpenAI|Gemma[\w .-]*|GB|MB/g, '')).not.toMatch(/[A-Za-z]{2,}/);
      }
      if (COMMANDS.voice_info) {
        await page.locator('[data-cmd="settings"]').click();
        await page.locator('.tabs button[data-tab="voice"]').click();
        await page.locator('select[data-engine="bn"]').waitFor();
        await page.screenshot({ path: join(SHOTS, `voice-${locale}.png`) });
        // Changing the English engine sends it with the other values unchanged.
        await page.locator('select[data-engine="en"]').selectOption('google');
        await wait_for(() => host.calls('set_voice_options').length === 1, 'set_voice_options');
        expect(host.calls('set_voice_options')[0]).toMatchObject({ engine: 'local', engineEn: 'google' });
      }
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('recordings and dictation', () => {
  it.skipIf(COMMANDS.record_start || COMMANDS.start_dictation)('until they land, no recording or dictation control is shown', async () => {
    const prepared = prepared_home({ '02-notes/A.md': note_file('Text.\n') });
    const host = await start_host([], prepared.home);
    try {
      const { page } = await open_main(host);
      await page.locator('.tree button.note', { hasText: 'A' }).click();
      await page.locator('.note-text .tiptap').waitFor();
      expect(await page.locator('.dictation').count()).toBe(0);
      expect(host.lines.filter((l) => /^call (record_|start_dictation)/.test(l))).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});
