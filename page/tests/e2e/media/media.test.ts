// The sound, scan and book views end to end: the built page in Chromium against the real
// dispatcher (`zarni-host serve`) on a temp vault. Views whose commands are not offered yet wait.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { COMMANDS } from '../../../src/lib/commands';
import { choice_groups, hold_first, messages, open_browser, prepared_home, open_main, remove_home, settled, SHOTS, start_host, wait_for, type Host } from '../harness';
import { private_keyring } from '../panels/keyring';
import { FAKE_WORDS, feed_microphone, private_pulse, speech_fake } from './world';

const FIXTURES = process.env.ZARNI_PAGE_FIXTURES ?? '';

const tables = messages();
const en = (key: string) => tables.en[key] ?? key;

let browser: Awaited<ReturnType<typeof open_browser>>;
beforeAll(async () => {
  browser = await open_browser();
});
afterAll(async () => {
  await browser?.close();
});


const note_file = (body: string) => `---\ntags: []\ncreated: 2026-12-01T10:00:00+00:00\n---\n\n${body}`;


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
      const { page, problems } = await open_main(browser.context, host);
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

  // The title is left for the author field, whose typing starts while the title's save is on its
  // way; the author is left after the late answer, or before it (its save then goes after the title's).
  it.runIf(COMMANDS.set_book).each([
    { left: 'after the answer', leave_early: false },
    { left: 'before the answer', leave_early: true },
  ])('the author typed while the title saves stays, on screen and in the book file (left $left)', async ({ leave_early }) => {
    const prepared = prepared_home({ ...BOOK, '03-projects/Novel/.book.json': JSON.stringify({ title: 'Novel', author: '', order: ['One.md', 'Two.md', 'Three.md'], target_words: null }) });
    const host = await start_host([], prepared.home);
    try {
      const { page, problems } = await open_main(browser.context, host);
      await open_book(page);
      const held = await hold_first(page, 'set_book');
      await page.locator('[data-field="title"]').fill('The Long River');
      await page.locator('[data-field="author"]').click();
      await wait_for(() => held.arrived, 'the title saved, its answer held');
      await page.keyboard.type('Ann Roy');
      if (leave_early) {
        await page.locator('[data-field="target"]').click();
        await settled(page);
        expect(host.calls('set_book')).toHaveLength(1);
      }
      held.release();
      await wait_for(() => held.delivered, 'the late answer');
      await settled(page);
      expect(await page.locator('[data-field="author"]').inputValue()).toBe('Ann Roy');
      if (!leave_early) await page.locator('[data-field="target"]').click();
      await wait_for(() => host.calls('set_book').length === 2, 'the author saved');
      expect(host.calls('set_book')).toMatchObject([
        { title: 'The Long River', author: '' },
        { title: 'The Long River', author: 'Ann Roy' },
      ]);
      await settled(page);
      expect(await page.locator('[data-field="author"]').inputValue()).toBe('Ann Roy');
      expect(await page.locator('[data-field="title"]').inputValue()).toBe('The Long River');
      const book = JSON.parse(readFileSync(join(prepared.vault, '03-projects/Novel/.book.json'), 'utf8'));
      expect(book).toMatchObject({ title: 'The Long River', author: 'Ann Roy' });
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
      const { page, problems } = await open_main(browser.context, host);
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
      const { page } = await open_main(browser.context, host);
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
      const { page } = await open_main(browser.context, host);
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
      const { page, problems } = await open_main(browser.context, host);
      mkdirSync(SHOTS, { recursive: true });
      if (COMMANDS.scan_info) {
        await page.getByRole('button', { name: tables[locale]['ui.header.scan'], exact: true }).click();
        await page.locator('.scan-panel fieldset').first().waitFor();
        await wait_for(() => host.calls('scan_info').length > 0, 'scan_info');
        await page.screenshot({ path: join(SHOTS, `scan-${locale}.png`) });
        expect_light_groups(await choice_groups(page, '.scan-panel'));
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

function add_settings(home: string, extra: Record<string, unknown>) {
  const settings = join(home, 'config', 'app.zarni.desktop', 'settings.json');
  writeFileSync(settings, JSON.stringify({ ...JSON.parse(readFileSync(settings, 'utf8')), ...extra }));
}

// The root's Tesseract data linked into an OCR models folder of the test's own; the serve hook
// takes the files at their sizes, so the scan panel counts them as installed.
function ocr_folder(home: string): Record<string, string> {
  const data = readdirSync('/usr/share/tesseract-ocr').map((v) => join('/usr/share/tesseract-ocr', v, 'tessdata')).find((d) => existsSync(join(d, 'eng.traineddata')));
  if (!data) throw new Error('no Tesseract data in the root');
  const dir = join(home, 'ocr');
  mkdirSync(dir, { recursive: true });
  for (const f of ['ben.traineddata', 'eng.traineddata']) symlinkSync(join(data, f), join(dir, f));
  return { ZARNI_OCR: dir, ZARNI_TEST_OCR_SIZES: '1', ZARNI_TEST_DOWNLOAD_BASE: 'http://127.0.0.1:9' };
}

// The text of the one note in a folder, once it holds `words` (a note is made first, then written).
async function note_in(folder: string, words: string): Promise<string> {
  let text = '';
  await wait_for(() => {
    const name = existsSync(folder) ? readdirSync(folder).find((f) => f.endsWith('.md')) : undefined;
    text = name ? readFileSync(join(folder, name), 'utf8') : '';
    return text.includes(words);
  }, `a note in ${folder} holding "${words}"`);
  return text;
}

// Groups of choices in a light frame, each radio button well clear of the text of the choice before it.
function expect_light_groups(groups: { border: string; room: number }[]) {
  expect(groups.length).toBeGreaterThan(0);
  for (const g of groups) {
    expect(g.border).toBe('solid 1px');
    expect(g.room).toBeGreaterThanOrEqual(12);
    expect(g.room).toBeLessThan(Infinity);
  }
}

const box = async (page: Page, selector: string) => (await page.locator(selector).first().boundingBox())!;

describe('a scanned PDF', () => {
  it.runIf(COMMANDS.import_scan && COMMANDS.finish_scan && !!FIXTURES).each(['en', 'bn'] as const)(
    'in %s: two rendered pages read by Tesseract, reviewed beside their pictures, checked, approved and finished into a note',
    async (locale) => {
      const tr = (key: string) => tables[locale][key] ?? key;
      const prepared = prepared_home({ '02-notes/A.md': note_file('Text.\n') }, locale);
      const pdf = join(prepared.home, 'two-pages.pdf');
      writeFileSync(pdf, readFileSync(join(FIXTURES, 'two-pages.pdf')));
      const host = await start_host([pdf], prepared.home, ocr_folder(prepared.home));
      try {
        const { page, problems } = await open_main(browser.context, host);
        await page.getByRole('button', { name: tr('ui.header.scan'), exact: true }).click();
        await page.locator('.scan-panel input[name="language"][value="en"]').check();
        await page.locator('[data-cmd="bring-scan"]').click();
        await wait_for(() => host.calls('import_scan').length === 1, 'import_scan');
        expect(host.calls('import_scan')[0]).toEqual({ language: 'en', writing: 'print' });

        // Both pages arrive while the first is shown; reading ends.
        await page.locator('.scan-nav [data-page="1"]').waitFor();
        await expect.poll(() => page.locator('.scan-panel [data-reading]').count()).toBe(0);
        await expect.poll(() => page.locator('.scan-nav span[data-page]').textContent()).toBe(tr('ui.scan.page_of').replace('%{page}', locale === 'bn' ? '১' : '1').replace('%{total}', locale === 'bn' ? '২' : '2'));
        const area = page.locator('.scan-text textarea');
        await expect.poll(() => area.inputValue()).toContain('quick brown fox');

        // The picture is shown (loaded through the asset address) beside the text.
        await expect.poll(() => page.locator('.scan-picture img').evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(true);
        const picture = await box(page, '.scan-picture img');
        const text_box = await box(page, '.scan-text textarea');
        expect(picture.x + picture.width).toBeLessThanOrEqual(text_box.x + 1);

        // The waved line's words are doubtful: choosing one draws its box inside the picture.
        const doubt = page.locator('.scan-text button.doubt').first();
        await doubt.waitFor();
        await doubt.click();
        await page.locator('.doubt-box').waitFor();
        const d = await box(page, '.doubt-box');
        const frame = await box(page, '.scan-picture img');
        expect(d.x).toBeGreaterThanOrEqual(frame.x - 1);
        expect(d.y).toBeGreaterThanOrEqual(frame.y - 1);
        expect(d.x + d.width).toBeLessThanOrEqual(frame.x + frame.width + 1);
        expect(d.y + d.height).toBeLessThanOrEqual(frame.y + frame.height + 1);
        expect(d.width).toBeGreaterThan(0);
        mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: join(SHOTS, `scan-page-${locale}.png`) });

        // Approving the first page moves on to the second.
        await page.locator('[data-cmd="approve"]').click();
        await page.locator('.scan-nav [data-page="2"]').waitFor();
        await expect.poll(() => area.inputValue()).toContain('the the best');

        // The quick checks find the repeated word; its fix changes the text and saves the page.
        const doubled = page.locator('.scan-checks li[data-kind="doubled"]');
        await doubled.waitFor();
        await page.screenshot({ path: join(SHOTS, `scan-checks-${locale}.png`) });
        if (locale === 'bn') {
          const shown = await page.locator('.scan-panel').evaluate((el) => {
            const copy = el.cloneNode(true) as HTMLElement;
            copy.querySelectorAll('textarea, .mirror, .scan-checks .context, button.doubt, .scan-head strong').forEach((e) => e.remove());
            return copy.innerText;
          });
          expect(shown).not.toMatch(/[A-Za-z]{2,}/);
        }
        await doubled.locator('[data-cmd="check-fix"]').click();
        await expect.poll(() => area.inputValue()).toContain('It is the best of pages.');
        await wait_for(() => host.calls('save_scan_page').some((a) => (a as { text: string }).text.includes('It is the best of pages.')), 'the fixed page saved');
        await expect.poll(() => page.locator('.scan-checks li[data-kind="doubled"]').count()).toBe(0);

        // Approving the last page stays on it.
        await page.locator('[data-cmd="approve"]').click();
        await page.locator('.scan-head [data-approved="2"]').waitFor();
        expect(await page.locator('.scan-nav span[data-page]').getAttribute('data-page')).toBe('2');

        await page.locator('[data-cmd="finish-scan"]').click();
        await wait_for(() => host.calls('finish_scan').length === 1, 'finish_scan');
        await page.locator('.note-text .tiptap').waitFor();
        const note = await note_in(join(prepared.vault, '04-sources'), 'It is the best of pages.');
        const heading = (n: number) => '## ' + tables[locale]['native.scan.page']!.replace('%{n}', locale === 'bn' ? '০১২'[n] : String(n));
        expect(note).toContain(heading(1));
        expect(note).toContain(heading(2));
        expect(note.indexOf(heading(1))).toBeLessThan(note.indexOf(heading(2)));
        expect(note).toContain('quick brown fox');
        expect(note).toContain('It is the best of pages.');
        expect(problems).toEqual([]);
        await page.close();
      } finally {
        await host.stop();
        remove_home(host);
      }
    },
  );
});

// A host whose microphone is a pipe source of its own sound server fed with the speech fixture,
// whose speech service is the loopback fake, with the service's key kept in a private keyring.
async function in_speech_world(
  home: string,
  run: (w: { host: Host; mic: ReturnType<typeof feed_microphone>; fake: Awaited<ReturnType<typeof speech_fake>>; page: Page; problems: string[] }) => Promise<void>,
) {
  const keyring = await private_keyring();
  const pulse = await private_pulse();
  const fake = await speech_fake();
  const mic = feed_microphone(pulse, join(FIXTURES, 'speech-16k.raw'));
  const host = await start_host([], home, {
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    PULSE_SERVER: pulse.server,
    ZARNI_TEST_ELEVENLABS_BASE: fake.base,
  });
  try {
    const { page, problems } = await open_main(browser.context, host);
    await page.evaluate(() =>
      (window as unknown as { __zarni: { invoke(n: string, a: unknown): Promise<unknown> } }).__zarni.invoke('set_dictation_key', { service: 'elevenlabs', key: 'test-speech-key' }));
    await run({ host, mic, fake, page, problems });
  } finally {
    mic.stop();
    await host.stop();
    remove_home(host);
    await fake.stop();
    await pulse.stop();
    await keyring.stop();
  }
}

describe('dictation', () => {
  it.runIf(COMMANDS.start_dictation && COMMANDS.set_dictation_key && !!FIXTURES)(
    'speech into the microphone is written by the service at the caret of the note, and lands in its file',
    async () => {
      const prepared = prepared_home({ '02-notes/Talk.md': note_file('Before the talk.\n') });
      add_settings(prepared.home, { dictation_language: 'en', dictation_engine: 'elevenlabs', dictation_engine_en: 'elevenlabs' });
      await in_speech_world(prepared.home, async ({ host, mic, fake, page, problems }) => {
        await page.locator('.tree button.note', { hasText: 'Talk' }).click();
        const text = page.locator('.note-text .tiptap');
        await text.waitFor();
        // The caret at the end of the paragraph.
        await text.locator('p').first().click();
        await page.keyboard.press('End');

        const button = page.locator('.note-editor .dictation');
        await button.locator('button').first().click();
        await page.locator('.note-editor .dictation[data-dictation="listening"]').waitFor();
        mic.speak();
        await expect.poll(() => text.locator('p').first().textContent()).toBe('Before the talk. ' + FAKE_WORDS);
        mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: join(SHOTS, 'dictation-en.png') });
        await button.locator('button').first().click();
        await page.locator('.note-editor .dictation[data-dictation="idle"]').waitFor();
        await wait_for(() => (readFileSync(join(prepared.vault, '02-notes/Talk.md'), 'utf8')).includes('Before the talk. ' + FAKE_WORDS), 'the note file');
        // Each phrase went to the service as a WAV of its own, in English.
        expect(fake.requests.length).toBeGreaterThan(0);
        expect(fake.requests[0].fields).toMatchObject({ model_id: 'scribe_v3', language_code: 'en' });
        expect(host.calls('stop_dictation').length).toBe(1);

        // In the ask panel the words are appended to the question after a blank; closing the panel
        // while it listens stops the dictation.
        await page.getByRole('button', { name: en('ui.header.ask'), exact: true }).click();
        const question = page.locator('.ask-panel textarea');
        await question.fill('What was said?');
        await page.locator('.ask-panel .dictation button').first().click();
        await page.locator('.ask-panel .dictation[data-dictation="listening"]').waitFor();
        mic.speak();
        await expect.poll(() => question.inputValue()).toBe('What was said? ' + FAKE_WORDS);
        await page.locator('.ask-panel button.close').click();
        await wait_for(() => host.calls('stop_dictation').length === 2, 'stop_dictation on leaving');
        expect(host.calls('ask')).toEqual([]);
        expect(problems).toEqual([]);
        await page.close();
      });
    },
  );
});

describe('a recording', () => {
  it.runIf(COMMANDS.record_start && COMMANDS.record_stop && COMMANDS.start_recording && COMMANDS.finish_recording && !!FIXTURES)(
    'records speech from the microphone, is written by the service after asking, and finishes into a note whose sound plays',
    async () => {
      const prepared = prepared_home({ '02-notes/Agenda.md': note_file('# Agenda\n\n- Budget\n') });
      add_settings(prepared.home, { dictation_language: 'en', dictation_engine: 'elevenlabs', dictation_engine_en: 'elevenlabs', ai_enabled: false });
      await in_speech_world(prepared.home, async ({ host, mic, page, problems }) => {
        await page.getByRole('button', { name: en('ui.header.audio'), exact: true }).click();
        await page.locator('.audio-panel input[name="input"][value="mic"]').check();
        await page.locator('[data-cmd="record"]').click();
        await page.locator('.audio-panel .live').waitFor();
        await wait_for(() => host.calls('record_start').length === 1, 'record_start');
        expect(host.calls('record_start')[0]).toMatchObject({ input: 'mic', agenda: null });
        mic.speak();
        // Four seconds of sound, read off the panel's clock.
        await expect.poll(async () => {
          const [m, sec] = ((await page.locator('.audio-panel .live .clock').textContent()) ?? '0:00').split(':').map(Number);
          return m * 60 + sec;
        }).toBeGreaterThanOrEqual(4);
        mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: join(SHOTS, 'audio-live-en.png') });
        // The notice that the microphone gives no sound has its place kept: shown or not, it moves
        // no button of the row.
        const buttons = () => page.locator('.audio-panel .live button').evaluateAll((all) => all.map((b) => {
          const r = b.getBoundingClientRect();
          return [Math.round(r.left), Math.round(r.top)];
        }));
        const kept = await buttons();
        await page.locator('.audio-panel .live .mic-silent').evaluate((el) => el.classList.toggle('keep-space'));
        expect(await buttons()).toEqual(kept);
        await page.locator('.audio-panel .live .mic-silent').evaluate((el) => el.classList.toggle('keep-space'));
        // At 800 by 600 the recording badge stays on one line and the header keeps its height.
        const header = () => page.locator('header.header').evaluate((el) => el.getBoundingClientRect().height);
        const badge = page.locator('header .badge.recording');
        await badge.waitFor();
        const wide = await header();
        await page.setViewportSize({ width: 800, height: 600 });
        try {
          await badge.waitFor();
          const lines = await badge.evaluate((el) => {
            const range = document.createRange();
            range.selectNodeContents(el);
            return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
          });
          expect(lines).toBe(1);
          const tall = await header();
          const fit = await page.evaluate(() => {
            const header = document.querySelector('header.header')!;
            const inside = (sel: string) => document.querySelector(sel)!.getBoundingClientRect().right <= innerWidth;
            return {
              header: header.scrollWidth - header.clientWidth,
              badge: inside('header .badge.recording'),
              language: inside('header .langs button[data-lang="en"]'),
              wide: [...document.querySelectorAll('body *')].filter((b) => b.getBoundingClientRect().right > innerWidth + 0.5)
                .slice(0, 8).map((b) => b.tagName + '.' + b.className),
            };
          });
          expect(fit, fit.wide.join(' ')).toMatchObject({ header: 0, badge: true, language: true });
          expect(tall).toBe(wide);
        } finally {
          await page.setViewportSize({ width: 1280, height: 800 });
        }
        await page.locator('.audio-panel .live button.danger').click();

        // The service would receive it: the panel asks first, with one minute.
        const ask = page.locator('.audio-panel [role="alertdialog"]');
        await ask.waitFor();
        expect(await ask.textContent()).toContain('ElevenLabs');
        await ask.getByRole('button', { name: en('ui.audio.ask_send') }).click();
        const piece = page.locator('.audio-panel .piece textarea').first();
        await expect.poll(() => piece.inputValue()).toContain('The fake service heard');

        // The agenda is chosen for the open recording and kept in its record.
        if (COMMANDS.recording_set_agenda) {
          await page.locator('.audio-panel select[data-field="agenda"]').selectOption('02-notes/Agenda.md');
          await wait_for(() => host.calls('recording_set_agenda').length === 1, 'recording_set_agenda');
        }
        // With AI off the minutes say so in place of a promise.
        if (COMMANDS.recording_minutes) await expect.poll(() => page.locator('.audio-panel .minutes p.note').textContent()).toBe(en('ui.audio.minutes_off'));
        await page.screenshot({ path: join(SHOTS, 'audio-recording-en.png') });
        await page.locator('.audio-head button.primary').click();
        await wait_for(() => host.calls('finish_recording').length === 1, 'finish_recording');
        await note_in(join(prepared.vault, '04-sources'), FAKE_WORDS);
        const recordings = join(prepared.vault, 'attachments', 'recordings');
        const folder = join(recordings, readdirSync(recordings)[0]);
        const record = JSON.parse(readFileSync(join(folder, 'recording.json'), 'utf8'));
        const sound = record.sound as string;
        expect(sound).toMatch(/^sound\.(mp3|m4a)$/);
        const probe = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', join(folder, sound)]).toString();
        expect(Number(probe)).toBeGreaterThan(3);
        if (COMMANDS.recording_set_agenda) expect(record.agenda).toBe('02-notes/Agenda.md');
        expect(problems).toEqual([]);
        await page.close();
      });
    },
  );

  it.runIf(COMMANDS.recording_info).each(['en', 'bn'] as const)('the audio panel in %s (screenshot)', async (locale) => {
    const prepared = prepared_home({ '02-notes/A.md': note_file('Text.\n') }, locale);
    const host = await start_host([], prepared.home);
    try {
      const { page, problems } = await open_main(browser.context, host);
      await page.getByRole('button', { name: tables[locale]['ui.header.audio'], exact: true }).click();
      await page.locator('.audio-panel [data-cmd="record"]').waitFor();
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, `audio-${locale}.png`) });
      // The sound inputs: a light frame, each radio button clear of the text before it.
      expect_light_groups(await choice_groups(page, '.audio-panel'));
      if (locale === 'bn') {
        const text = await page.locator('.audio-panel').evaluate((el) => {
          const copy = el.cloneNode(true) as HTMLElement;
          copy.querySelectorAll('option').forEach((o) => o.remove());
          return copy.innerText;
        });
        expect(text.replace(/Zarni|AI|ElevenLabs|Google Cloud|Claude|OpenAI|Whisper[\w ()]*|GB|MB/g, '')).not.toMatch(/[A-Za-z]{2,}/);
      }
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});
