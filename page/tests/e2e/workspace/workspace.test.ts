// The workspace end to end: the built page in Chromium against the real dispatcher (`zarni-host
// serve`) on a temp vault. Page timers run on Playwright's fake clock where the test measures them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { COMMANDS } from '../../../src/lib/commands';
import { note_file, hold_calls, messages, open_browser, prepared_home, read_text, remove_home, SHOTS, start_host, wait_for, watch_page, type Host } from '../harness';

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


// The fake clock belongs to the whole browser context, so a test that installs it brings its own
// browser (`own`) and leaves the shared one on real time.
async function open_main(
  host: Host,
  fake_clock = false,
  own?: Awaited<ReturnType<typeof open_browser>>,
): Promise<{ page: Page; problems: string[] }> {
  const page = await (own ?? browser).context.newPage();
  const problems = watch_page(page);
  if (fake_clock) await page.clock.install();
  await page.goto(host.url);
  await page.locator('header.header').waitFor();
  // From here on the page's time moves only when the test runs the clock.
  if (fake_clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return { page, problems };
}

// Whether the element is wholly inside the window and is what the user sees at its centre.
async function on_screen(page: Page, selector: string): Promise<boolean> {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!top && (top === el || el.contains(top));
  });
}

// Once the host has answered a call that the page made after everything it had already queued
// (the timers the clock ran, the click's handlers): a call the page made before that was sent
// before it, so a check that something was not called needs no pause.
async function round_trip(page: Page) {
  await page.evaluate(() =>
    (window as unknown as { __zarni: { invoke: (n: string) => Promise<unknown> } }).__zarni.invoke('app_version'),
  );
}

function md_files(dir: string): string[] {
  return existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.md')) : [];
}

async function type_in_editor(page: Page, text: string) {
  const editor = page.locator('.note-text .tiptap');
  await editor.click();
  await page.keyboard.press('End');
  await page.keyboard.type(text);
}

// Every model of the catalogue made present: each of its files at its exact size, as sparse files
// (presence is judged by size while the catalogue records no digests), below `root` in the folders
// that the model folder variables name. Answers those variables for the host's environment.
function all_models_present(root: string): Record<string, string> {
  const revision = '614241f622f53c4eeff9890bdc4f31cfecc418b3';
  const search = 'models--intfloat--multilingual-e5-small';
  const snapshot = `${search}/snapshots/${revision}`;
  const folders = { HF_HOME: 'hub', ZARNI_GEMMA: 'gemma', ZARNI_SPEECH: 'speech', ZARNI_OCR: 'ocr', ZARNI_VOICE: 'voice' };
  const files: [keyof typeof folders, string, number][] = [
    // search
    ['HF_HOME', `${snapshot}/config.json`, 655],
    ['HF_HOME', `${snapshot}/special_tokens_map.json`, 167],
    ['HF_HOME', `${snapshot}/tokenizer_config.json`, 443],
    ['HF_HOME', `${snapshot}/tokenizer.json`, 17_082_730],
    ['HF_HOME', `${snapshot}/onnx/model.onnx`, 470_268_510],
    // ai
    ['ZARNI_GEMMA', 'tokenizer.json', 20_323_105],
    ['ZARNI_GEMMA', 'onnx/embed_tokens_q4.onnx', 858],
    ['ZARNI_GEMMA', 'onnx/decoder_model_merged_q4.onnx', 467_689],
    ['ZARNI_GEMMA', 'onnx/embed_tokens_q4.onnx_data', 430_021_120],
    ['ZARNI_GEMMA', 'onnx/decoder_model_merged_q4.onnx_data_1', 661_772_800],
    ['ZARNI_GEMMA', 'onnx/decoder_model_merged_q4.onnx_data', 2_093_692_928],
    // handwriting
    ['ZARNI_GEMMA', 'onnx/vision_encoder_q4f16.onnx', 289_172],
    ['ZARNI_GEMMA', 'onnx/vision_encoder_q4f16.onnx_data', 441_299_520],
    // dictation-bn, dictation-en
    ['ZARNI_SPEECH', 'ggml-model-q4_0.bin', 444_538_567],
    ['ZARNI_SPEECH', 'ggml-small.en.bin', 487_614_201],
    // scan-bn, scan-en
    ['ZARNI_OCR', 'ben.traineddata', 11_045_427],
    ['ZARNI_OCR', 'eng.traineddata', 15_400_601],
    // voice-bn, voice-en
    ['ZARNI_VOICE', 'bn/model.onnx', 114_287_329],
    ['ZARNI_VOICE', 'bn/tokens.txt', 585],
    ['ZARNI_VOICE', 'en/en_US-libritts_r-medium.onnx', 78_581_047],
    ['ZARNI_VOICE', 'en/tokens.txt', 954],
    ['ZARNI_VOICE', 'en/lexicon-en-us.txt', 6_305_773],
  ];
  for (const [variable, rel, size] of files) {
    const path = join(root, folders[variable], rel);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, '');
    truncateSync(path, size);
  }
  // The hub cache names the snapshot it holds.
  mkdirSync(join(root, folders.HF_HOME, search, 'refs'), { recursive: true });
  writeFileSync(join(root, folders.HF_HOME, search, 'refs', 'main'), revision);
  return Object.fromEntries(Object.entries(folders).map(([variable, dir]) => [variable, join(root, dir)]));
}

describe('setup', () => {
  let host: Host;
  afterAll(async () => {
    await host?.stop();
    if (host) remove_home(host);
  });

  it('a cancelled folder dialog stays on step one; a chosen folder becomes the vault', async () => {
    const home = execFileSync('mktemp', ['-d', '/tmp/zarni-e2e-XXXXXX']).toString().trim();
    const vault = join(home, 'chosen-vault');
    host = await start_host([null, vault], home);
    const { page, problems } = await open_main(host);
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, 'setup-bn.png') });
    await page.locator('[data-cmd="choose-vault"]').click();
    await wait_for(() => host.lines.some((l) => l === 'dialog folder'), 'the first dialog');
    // The cancelled dialog has been answered once the button is free again.
    await page.locator('[data-cmd="choose-vault"]:not([disabled])').waitFor();
    expect(await page.locator('.setup h1').textContent()).toBe(bn('ui.setup.title'));
    await page.locator('[data-cmd="choose-vault"]').click();
    // In a fresh home the models are missing, so the second step offers them; "later" goes on.
    const later = page.locator('[data-cmd="models-later"]');
    await page.locator('.workspace, [data-cmd="models-later"]').first().waitFor();
    if (await later.count()) {
      // Every model is listed, and the step's buttons are still on the 1280×800 screen.
      await page.screenshot({ path: join(SHOTS, 'setup-models-bn.png') });
      expect(await on_screen(page, '[data-cmd="models-download"]')).toBe(true);
      expect(await on_screen(page, '[data-cmd="models-later"]')).toBe(true);
      // No model row lies behind the buttons, at the start or scrolled to the last one.
      const behind = () => page.evaluate(() => {
        const bar = document.querySelector('.setup .actions')!.getBoundingClientRect();
        const clip = (document.querySelector('.setup-list') ?? document.querySelector('.setup'))!.getBoundingClientRect();
        return [...document.querySelectorAll('.setup .model-row')].filter((row) => {
          const r = row.getBoundingClientRect();
          const top = Math.max(r.top, clip.top);
          const bottom = Math.min(r.bottom, clip.bottom);
          return bottom > top && bottom > bar.top + 0.5 && top < bar.bottom;
        }).length;
      });
      expect(await behind()).toBe(0);
      await page.locator('.setup .model-row').last().evaluate((el) => el.scrollIntoView({ block: 'end' }));
      expect(await behind()).toBe(0);
      expect(await on_screen(page, '.setup .model-row >> nth=-1')).toBe(true);
      await later.click();
    }
    await page.locator('.workspace').waitFor();
    expect(existsSync(join(vault, '02-notes'))).toBe(true);
    expect(host.calls('choose_vault')).toHaveLength(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('with every model present the default vault opens the workspace without the models step', async () => {
    const home = execFileSync('mktemp', ['-d', '/tmp/zarni-e2e-XXXXXX']).toString().trim();
    const own_host = await start_host([], home, all_models_present(join(home, 'models')));
    try {
      const { page, problems } = await open_main(own_host);
      // The host sees all nine as installed, so the page is not handed an empty or failed list.
      const states = await page.evaluate(async () => {
        const shell = (window as unknown as { __zarni: { invoke(name: string): Promise<unknown> } }).__zarni;
        const info = (await shell.invoke('models_info')) as { models: { id: string; state: string }[] };
        return info.models.map((m) => `${m.id} ${m.state}`).sort();
      });
      expect(states).toEqual(
        ['ai', 'dictation-bn', 'dictation-en', 'handwriting', 'scan-bn', 'scan-en', 'search', 'voice-bn', 'voice-en'].map(
          (id) => `${id} installed`,
        ),
      );
      expect(await page.locator('.setup h1').textContent()).toBe(bn('ui.setup.title'));
      await page.locator('[data-cmd="default-vault"]').click();
      await page.locator('.workspace, [data-cmd="models-later"]').first().waitFor();
      expect(await page.locator('[data-cmd="models-later"]').count()).toBe(0);
      expect(await page.locator('.setup').count()).toBe(0);
      // The list was read again after the vault was chosen.
      const picked = own_host.lines.findIndex((l) => l.startsWith('call create_default_vault '));
      expect(picked).toBeGreaterThanOrEqual(0);
      expect(own_host.lines.slice(picked).some((l) => l.startsWith('call models_info '))).toBe(true);
      expect(existsSync(join(own_host.documents, 'Zarni', '02-notes'))).toBe(true);
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await own_host.stop();
      remove_home(own_host);
    }
  });
});

describe('notes', () => {
  let host: Host;
  let vault: string;
  let page: Page;
  let own: Awaited<ReturnType<typeof open_browser>>;

  beforeAll(async () => {
    own = await open_browser();
    const prepared = prepared_home({
      '02-notes/Note A.md': note_file('The first note.\n'),
      '02-notes/Links.md': note_file('See [[Note A]] and `[[Note A]]` and [[note a]] and [[Note]].\n'),
    });
    vault = prepared.vault;
    host = await start_host([], prepared.home);
    ({ page } = await open_main(host, true, own));
  });
  afterAll(async () => {
    await page?.close();
    await own?.close();
    await host?.stop();
    if (host) remove_home(host);
  });

  it('typing saves the file 800 ms after the last key, and one checkpoint follows 20 s later', async () => {
    await page.locator('[data-cmd="new-note"]').click();
    await page.locator('.note-text .tiptap').waitFor();
    // The caret waits in the new note's title.
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains('note-title'))).toBe(true);
    const [file] = md_files(join(vault, '02-notes')).filter((f) => f !== 'Note A.md' && f !== 'Links.md');
    expect(file).toBeTruthy();
    const path = join(vault, '02-notes', file);
    await type_in_editor(page, 'Hello from the editor');
    await page.clock.runFor(700);
    await round_trip(page);
    expect(host.calls('save_note')).toHaveLength(0);
    expect(read_text(path)).not.toContain('Hello from the editor');
    await page.clock.runFor(150);
    await wait_for(() => (read_text(path) ?? '').includes('Hello from the editor'), 'the save');
    expect(host.calls('save_note')).toHaveLength(1);
    await page.clock.runFor(19_000);
    await round_trip(page);
    expect(host.calls('checkpoint_note')).toHaveLength(0);
    // The checkpoint's timer starts when the page has the save's answer, which on a busy machine can
    // come after the file is on disk: advance the page's clock until the one checkpoint is asked for.
    await page.clock.runFor(1_100);
    await wait_for(async () => {
      if (host.calls('checkpoint_note').length > 0) return true;
      await page.clock.runFor(500);
      return false;
    }, 'the checkpoint');
    expect(host.calls('checkpoint_note')).toHaveLength(1);
  });

  it('a centred paragraph is stored with the alignment line before it; justify on everything is note-wide', async () => {
    await type_in_editor(page, '\nA centred line');
    await page.getByRole('button', { name: en('ui.toolbar.group_text') }).click();
    await page.locator('button[data-align="center"]').click();
    await page.clock.runFor(900);
    const dir = join(vault, '02-notes');
    const file = md_files(dir).find((f) => (read_text(join(dir, f)) ?? '').includes('Hello from the editor'))!;
    const path = join(dir, file);
    await wait_for(() => (read_text(path) ?? '').includes('<!-- align: center -->\nA centred line'), 'the centred save');

    await page.locator('.note-text .tiptap').click();
    await page.keyboard.press('Control+a');
    await page.locator('button[data-align="justify"]').click();
    await wait_for(() => host.calls('set_note_align').length === 1, 'set_note_align');
    expect(host.calls('set_note_align')).toEqual([{ path: `02-notes/${file}`, align: 'justify' }]);
    await page.clock.runFor(900);
    await wait_for(() => !(read_text(path) ?? '').includes('<!-- align:'), 'the comments to go');
    expect(read_text(path)).toMatch(/align: justify/);
  });

  it('note links become links, stay text in inline code, and are written back unchanged', async () => {
    await page.locator('.tree button.note', { hasText: 'Links' }).click();
    await page.locator('.note-text .note-link').first().waitFor();
    expect(await page.locator('.note-text .note-link').allTextContents()).toEqual(['Note A', 'note a', 'Note']);
    expect(await page.locator('.note-text code').first().textContent()).toBe('[[Note A]]');
    await type_in_editor(page, ' More.');
    await page.clock.runFor(900);
    const path = join(vault, '02-notes', 'Links.md');
    await wait_for(() => (read_text(path) ?? '').includes('More.'), 'the links save');
    expect(read_text(path)).toContain('See [[Note A]] and `[[Note A]]` and [[note a]] and [[Note]]. More.');

    // A name differing only in letter case opens the note; a mere beginning of a name does not.
    await page.locator('.note-text .note-link', { hasText: /^note a$/ }).click();
    await wait_for(() => host.calls('read_note').some((a) => (a as { path: string }).path === '02-notes/Note A.md'), 'the link');
    await expect.poll(() => page.locator('.note-title').inputValue()).toBe('Note A');
    await page.locator('.tree button.note', { hasText: 'Links' }).click();
    await page.locator('.note-text .note-link', { hasText: /^Note$/ }).click();
    await page.locator('.notice[data-key="status.link_missing"]').waitFor();
  });

  it('renames, moves and deletes the open note', async () => {
    await page.locator('.tree button.note', { hasText: 'Note A' }).click();
    const title = page.locator('.note-title');
    await expect.poll(() => title.inputValue()).toBe('Note A');
    await title.fill('Renamed');
    await title.press('Enter');
    await wait_for(() => existsSync(join(vault, '02-notes', 'Renamed.md')), 'the rename');
    expect(existsSync(join(vault, '02-notes', 'Note A.md'))).toBe(false);
    // The page holds the renamed note once the tree shows it open.
    await expect.poll(() => page.locator('.tree button.note.open').textContent()).toBe('Renamed');

    await page.locator('.note-folder select').selectOption('03-projects');
    await wait_for(() => existsSync(join(vault, '03-projects', 'Renamed.md')), 'the move');
    await expect.poll(() => page.locator('.into').getAttribute('data-target')).toBe('03-projects');

    await page.locator('[data-cmd="delete-note"]').click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-cmd'))).toBe('delete-no');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.confirm').count()).toBe(0);
    expect(existsSync(join(vault, '03-projects', 'Renamed.md'))).toBe(true);
    await page.locator('[data-cmd="delete-note"]').click();
    await page.locator('[data-cmd="delete-yes"]').click();
    await wait_for(() => !existsSync(join(vault, '03-projects', 'Renamed.md')), 'the deletion');
    await page.locator('.none-open').waitFor();
  });

  it('history shows the versions and restores an older one', async () => {
    await page.locator('.tree button.note', { hasText: 'Links' }).click();
    const path = join(vault, '02-notes', 'Links.md');
    await page.locator('[data-cmd="history"]').click();
    await page.locator('.versions button').first().waitFor();
    await page.locator('.history button', { hasText: en('ui.history.close') }).click();
    await type_in_editor(page, ' Second version.');
    await page.locator('[data-cmd="history"]').click();
    await wait_for(() => (read_text(path) ?? '').includes('Second version.'), 'the flush');
    await expect.poll(() => page.locator('.versions button').count()).toBeGreaterThan(1);
    // The dialog is where the user looks, its versions read apart (they were saved within a minute),
    // the current one says so after a space, and an old version is plainly not the editable note.
    expect(await on_screen(page, '.history')).toBe(true);
    const labels = await page.locator('.versions button').allTextContents();
    expect(new Set(labels).size).toBe(labels.length);
    expect(labels[0]).toMatch(new RegExp(`\\S · ${en('ui.history.current')}$`));
    await page.locator('.versions button[data-version="1"]').click();
    await page.locator('.version-caption').waitFor();
    expect(await page.locator('.history [contenteditable="true"]').count()).toBe(0);
    expect(await on_screen(page, '[data-cmd="restore"]')).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'history-en.png') });
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.history').count()).toBe(0);

    await page.locator('[data-cmd="history"]').click();
    await page.locator('.versions button[data-version="1"]').click();
    await page.locator('[data-cmd="restore"]').click();
    await wait_for(() => !(read_text(path) ?? '').includes('Second version.'), 'the restore');
    await page.locator('.notice[data-key="status.restored"]').waitFor();
  });

  it('history shows the version chosen at once, even when the current one\'s text arrives after that choice', async () => {
    // The current version's text comes back only after the older one has been chosen, and before
    // the older one's text.
    const [current, older] = await hold_calls(page, 'version_body', 2);
    await page.locator('[data-cmd="history"]').click();
    await wait_for(() => current.arrived, 'the current version\'s text held');
    await page.locator('.versions button[data-version="1"]').click();
    await wait_for(() => older.arrived, 'the older version\'s text held');
    current.release();
    await wait_for(() => current.delivered, 'the late text');
    older.release();
    await page.locator('.version-caption').waitFor();
    const chosen = await page.locator('.version-view .note-text').innerText();
    expect(await page.locator('.versions li.on button').getAttribute('data-version')).toBe('1');
    // The view shows the older version's text, not the current one.
    const versions = await page.evaluate((p) => (window as unknown as { __zarni: { invoke: (n: string, a: unknown) => Promise<{ id: string; path: string }[]> } }).__zarni
      .invoke('note_history', { path: p }), '02-notes/Links.md');
    const bodies = await page.evaluate(async (vs) => {
      const shell = (window as unknown as { __zarni: { invoke: (n: string, a: unknown) => Promise<string> } }).__zarni;
      return Promise.all(vs.map((v) => shell.invoke('version_body', { id: v.id, path: v.path })));
    }, versions.slice(0, 2));
    // One of the two holds the sentence typed in the test before, the other not.
    const typed = (text: string) => text.includes('Second version.');
    expect(typed(bodies[0])).not.toBe(typed(bodies[1]));
    expect(typed(chosen)).toBe(typed(bodies[1]));
    await page.unroute('**/invoke?*');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.history').count()).toBe(0);
  });
});

describe('opening a note at a passage', () => {
  let host: Host;
  let page: Page;
  let problems: string[];
  // A passage far down a long note, written in composed form; answers may quote it decomposed.
  const verse = 'আমার সোনার বাংলা, আমি তোমায় ভালোবাসি।'.normalize('NFC');
  const filler = (word: string) =>
    Array.from({ length: 50 }, (_, i) => `${word} paragraph ${i + 1} fills the page.`).join('\n\n');
  const squeezed = (s: string) => s.replace(/\s+/gu, '');
  const open_at = (path: string, text: string) =>
    page.evaluate(
      ([p, t]) =>
        (window as unknown as { __workspace: { open_note_at(p: string, t: string): Promise<void> } }).__workspace.open_note_at(p, t),
      [path, text],
    );
  // Where the marked text lies against the middle of the note area, which scrolls.
  const placement = () =>
    page.evaluate(() => {
      const area = document.querySelector('.middle')!.getBoundingClientRect();
      const mark = document.querySelector('.note-text .cited')!.getBoundingClientRect();
      return {
        scrolled: document.querySelector('.middle')!.scrollTop,
        off_middle: Math.abs(mark.top + mark.height / 2 - (area.top + area.height / 2)),
      };
    });

  beforeAll(async () => {
    const prepared = prepared_home({
      '02-notes/Other.md': note_file('Another note.\n'),
      '02-notes/Long.md': note_file(`${filler('Early')}\n\n${verse}\n\n${filler('Late')}\n`),
    });
    host = await start_host([], prepared.home);
    ({ page, problems } = await open_main(host));
    await page.locator('.tree button.note', { hasText: 'Other' }).click();
    await page.locator('.tree button.note.open', { hasText: 'Other' }).waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await host?.stop();
    if (host) remove_home(host);
  });

  it('opens the note, marks the passage whatever its spacing and composition, and centres it', async () => {
    const quoted = 'আমার সোনার   বাংলা,\n  আমি তোমায় ভালোবাসি।'.normalize('NFD');
    expect(quoted.replace(/\s+/gu, ' ')).not.toBe(verse);
    await open_at('02-notes/Long.md', quoted);
    expect(await page.locator('.note-title').inputValue()).toBe('Long');
    expect(await page.locator('.tree button.note.open').textContent()).toBe('Long');
    expect(host.calls('read_note').at(-1)).toEqual({ path: '02-notes/Long.md' });
    expect(squeezed((await page.locator('.note-text .cited').allTextContents()).join(''))).toBe(squeezed(verse));
    const at = await placement();
    expect(at.scrolled).toBeGreaterThan(0);
    expect(at.off_middle).toBeLessThan(20);
    // The mark is a view of the text only: nothing is saved.
    expect(host.calls('save_note')).toHaveLength(0);

    // A press in the note area clears it.
    await page.locator('.note-text p', { hasText: /^Late paragraph 2 fills/ }).click();
    await expect.poll(() => page.locator('.note-text .cited').count()).toBe(0);
  });

  it('in the open note, a passage the note holds only the first line of is found by that line', async () => {
    await open_at('02-notes/Long.md', 'Late paragraph 40 fills\nthe page.\nA line that was never in the note.');
    expect(squeezed((await page.locator('.note-text .cited').allTextContents()).join(''))).toBe('Lateparagraph40fills');
    expect(await page.locator('.note-text .cited').count()).toBe(1);
    expect((await placement()).off_middle).toBeLessThan(20);
    expect(problems).toEqual([]);
  });
});

describe('folders', () => {
  let host: Host;
  let vault: string;
  let page: Page;
  beforeAll(async () => {
    const prepared = prepared_home({});
    vault = prepared.vault;
    host = await start_host([], prepared.home);
    ({ page } = await open_main(host));
  });
  afterAll(async () => {
    await page?.close();
    await host?.stop();
    if (host) remove_home(host);
  });

  it('top folders cannot be deleted', async () => {
    await page.locator('.tree button.folder[data-path="02-notes"]').click({ button: 'right' });
    await page.locator('.context-menu', { hasText: en('ui.tree.delete_own') }).waitFor();
    expect(await page.locator('.context-menu button').isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.context-menu').count()).toBe(0);
  });

  it('deleting the target folder holding the open note closes it and makes the parent the target', async () => {
    await page.locator('.tree button.folder[data-path="02-notes"]').click();
    await page.locator('[data-cmd="new-folder"]').click();
    await page.getByPlaceholder(en('ui.tree.folder_name')).fill('Trips');
    await page.getByRole('button', { name: en('ui.tree.create') }).click();
    await expect.poll(() => page.locator('.into').getAttribute('data-target')).toBe('02-notes/Trips');
    await page.locator('[data-cmd="new-note"]').click();
    await page.locator('.note-text .tiptap').waitFor();
    await wait_for(() => md_files(join(vault, '02-notes', 'Trips')).length === 1, 'the new note');

    await page.locator('.tree button.folder[data-path="02-notes/Trips"]').click({ button: 'right' });
    await page.locator('[data-cmd="delete-folder"]').click();
    await page.locator('[data-cmd="delete-folder-yes"]').click();
    await wait_for(() => !existsSync(join(vault, '02-notes', 'Trips')), 'the folder deletion');
    await page.locator('.none-open').waitFor();
    await expect.poll(() => page.locator('.into').getAttribute('data-target')).toBe('02-notes');
    await page.locator('.notice[data-key="status.folder_deleted"]').waitFor();
  });
});

describe('capture window and language', () => {
  let host: Host;
  let vault: string;
  beforeAll(async () => {
    const prepared = prepared_home({ '02-notes/Trip.md': note_file('# Trip\n\nআমার সোনার বাংলা, আমি তোমায় ভালোবাসি।\n\nA line in English.\n') });
    vault = prepared.vault;
    host = await start_host([], prepared.home);
  });
  afterAll(async () => {
    await host?.stop();
    if (host) remove_home(host);
  });

  it('captures into the inbox and closes 600 ms after saving', async () => {
    const own = await open_browser();
    const { page: main } = await open_main(host, false, own);
    const capture = await own.context.newPage();
    await capture.clock.install();
    await capture.goto(host.url + '?window=capture');
    await capture.locator('textarea').waitFor();
    await capture.clock.pauseAt((await capture.evaluate(() => Date.now())) + 1000);
    await main.locator('[data-cmd="capture"]').click();
    await wait_for(() => host.lines.includes('window show capture'), 'the capture window to show');

    await capture.locator('textarea').fill('https://example.org/page');
    expect(await capture.locator('.capture-line').textContent()).toBe(en('ui.capture.url_hint'));
    await capture.locator('textarea').fill('A quick thought');
    expect(await capture.locator('.capture-line').textContent()).toBe(en('ui.capture.hint'));
    await capture.setViewportSize({ width: 560, height: 340 });
    mkdirSync(SHOTS, { recursive: true });
    await capture.screenshot({ path: join(SHOTS, 'capture-en.png') });
    await capture.locator('textarea').press('Control+Enter');
    await wait_for(() => md_files(join(vault, '00-inbox')).length === 1, 'the inbox note');
    await capture.locator('.capture-line[data-saved="true"]').waitFor();
    expect(await capture.locator('textarea').inputValue()).toBe('');
    await capture.clock.runFor(500);
    await round_trip(capture);
    expect(host.calls('close_capture')).toHaveLength(0);
    await capture.clock.runFor(200);
    await wait_for(() => host.calls('close_capture').length === 1, 'close_capture');
    await main.locator('.notice[data-key="status.captured"]').waitFor();
    await main.locator('.tree .count', { hasText: '1' }).waitFor();
    await own.close();
  });

  it('switching to the shown language calls nothing; switching relabels everything and lang follows', async () => {
    const { page, problems } = await open_main(host);
    const capture = await browser.context.newPage();
    await capture.goto(host.url + '?window=capture');
    await capture.locator('textarea').waitFor();
    await page.locator('.tree button.note', { hasText: 'Trip' }).click();
    await page.locator('.note-text .tiptap h1').waitFor();
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, 'workspace-en.png') });

    const calls = () => host.lines.filter((l) => l.startsWith('call ') && !l.startsWith('call app_version')).length;
    const before = calls();
    await page.locator('button[data-lang="en"]').click();
    await round_trip(page);
    expect(calls()).toBe(before);

    await page.locator('button[data-lang="bn"]').click();
    await wait_for(() => host.calls('set_locale').length === 1, 'set_locale');
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('bn');
    await expect.poll(() => page.locator('[data-cmd="new-note"]').textContent()).toBe(bn('ui.tree.new_note'));
    expect(await page.locator('.note-state').textContent()).toBe(bn('ui.note.saved'));
    await expect.poll(() => capture.evaluate(() => document.documentElement.lang)).toBe('bn');
    await expect.poll(() => capture.locator('[data-cmd="capture-save"]').textContent()).toBe(bn('ui.capture.save'));
    await page.screenshot({ path: join(SHOTS, 'workspace-bn.png') });

    await page.locator('[data-cmd="settings"]').click();
    await page.locator('.settings').waitFor();
    await page.screenshot({ path: join(SHOTS, 'settings-bn.png') });
    await page.locator('[data-cmd="settings-back"]').click();

    await page.locator('button[data-lang="en"]').click();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('en');
    await expect.poll(() => page.locator('[data-cmd="new-note"]').textContent()).toBe(en('ui.tree.new_note'));

    // Every settings tab renders; a tab whose command the native side does not offer yet is left out.
    await page.locator('[data-cmd="settings"]').click();
    const tabs = ['ai', 'dictation', 'voice', 'keys', 'models', 'folders', 'about'];
    const offered_tabs = tabs.filter(
      (tab) =>
        (tab !== 'ai' || COMMANDS.ai_info) &&
        (tab !== 'dictation' || COMMANDS.dictation_info) &&
        (tab !== 'keys' || COMMANDS.set_api_key || COMMANDS.set_dictation_key),
    );
    await expect.poll(() => page.locator('.tabs button').evaluateAll((b) => b.map((e) => e.getAttribute('data-tab')))).toEqual(offered_tabs);
    await expect.poll(() => page.locator('.tabs button[aria-selected="true"]').getAttribute('data-tab')).toBe(offered_tabs[0]);
    for (const tab of offered_tabs) {
      await page.locator(`.tabs button[data-tab="${tab}"]`).click();
      await expect.poll(() => page.locator('.tab-body').innerText()).not.toBe('');
      expect(await page.locator('.tab-body').innerText()).not.toMatch(/not found/);
      await page.screenshot({ path: join(SHOTS, `settings-${tab}-en.png`) });
    }
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.settings').count()).toBe(0);
    expect(problems).toEqual([]);
    await capture.close();
    await page.close();
  });
});

describe('editor pieces', () => {
  let host: Host;
  let vault: string;
  let page: Page;
  const path = () => join(vault, '02-notes', 'Pieces.md');
  const saved = async (page: Page, check: (text: string) => boolean, what: string) => {
    await wait_for(() => check(read_text(path()) ?? ''), what).catch((e) => {
      throw new Error(`${e.message}; the file reads:\n${read_text(path())}`);
    });
  };

  beforeAll(async () => {
    const prepared = prepared_home({
      '02-notes/Pieces.md': note_file('Start.\n'),
      '02-notes/Prices.md': note_file('Rice and lentils.\n'),
      '02-notes/Counted.md': note_file('1. first\n2. second\n\nSee [the site](https://example.org/a/b).\n'),
    });
    vault = prepared.vault;
    host = await start_host([], prepared.home);
    ({ page } = await open_main(host));
    await page.locator('.tree button.note', { hasText: 'Pieces' }).click();
    await page.locator('.note-text .tiptap').waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await host?.stop();
    if (host) remove_home(host);
  });

  it('tags are split at commas, trimmed, empty ones dropped and repeats kept', async () => {
    await page.locator('.note-tags input').fill('trip, ,  বাংলা,trip');
    await wait_for(() => host.calls('save_note').length > 0, 'the tags save');
    expect(host.calls('save_note').at(-1)).toMatchObject({ path: '02-notes/Pieces.md', tags: ['trip', 'বাংলা', 'trip'] });
  });

  it('a table is inserted with its caret in the first cell; row deletion is refused in the header and at two rows', async () => {
    await type_in_editor(page, '\n');
    await page.getByRole('button', { name: en('ui.toolbar.group_table') }).click();
    await page.locator('[data-cmd="table-new"]').click();
    // Type only once the caret stands in the first header cell, or a busy machine loses keys.
    await expect
      .poll(() =>
        page.evaluate(() => {
          const node = window.getSelection()?.anchorNode;
          const el = node instanceof Element ? node : node?.parentElement;
          return el?.closest('.note-text table th') != null && document.activeElement?.closest('.tiptap') != null;
        }),
      )
      .toBe(true);
    await page.keyboard.type('H1');
    const rows = () => page.locator('.note-text table tr').count();
    expect(await rows()).toBe(3);
    const row_delete = page.getByRole('button', { name: en('ui.toolbar.row_delete') });
    await row_delete.click();
    expect(await rows()).toBe(3);
    await page.locator('.note-text table tr').nth(2).locator('td').first().click();
    await row_delete.click();
    expect(await rows()).toBe(2);
    await page.locator('.note-text table tr').nth(1).locator('td').first().click();
    await row_delete.click();
    expect(await rows()).toBe(2);
    await saved(page, (t) => /\| H1 \|  \|  \|\n\| --- \| --- \| --- \|\n\|  \|  \|  \|/.test(t), 'the table');
  });

  it('a table typed into at once holds every letter', async () => {
    await type_in_editor(page, '\n');
    const table_new = page.locator('[data-cmd="table-new"]');
    if (!(await table_new.count())) await page.getByRole('button', { name: en('ui.toolbar.group_table') }).click();
    // The keys go in before the next frame is drawn: frames are held until they are typed.
    await page.evaluate(() => {
      const w = window as unknown as { requestAnimationFrame: (f: FrameRequestCallback) => number; __frames: FrameRequestCallback[]; __raf: typeof requestAnimationFrame };
      w.__frames = [];
      w.__raf = w.requestAnimationFrame.bind(window);
      w.requestAnimationFrame = (f) => (w.__frames.push(f), 0);
    });
    await table_new.click();
    await page.keyboard.type('Item');
    await page.evaluate(() => {
      const w = window as unknown as { requestAnimationFrame: typeof requestAnimationFrame; __frames: FrameRequestCallback[]; __raf: typeof requestAnimationFrame };
      w.requestAnimationFrame = w.__raf;
      for (const f of w.__frames.splice(0)) w.__raf(f);
    });
    await expect.poll(() => page.locator('.note-text table th', { hasText: /^Item$/ }).count()).toBe(1);
    await saved(page, (t) => /\| Item \|  \|  \|\n\| --- \| --- \| --- \|/.test(t), 'the table with every letter');
  });

  it('pasted HTML keeps its alignment and loses its scripts; plain text pastes as text', async () => {
    await page.locator('.note-text .tiptap p').first().click();
    await page.keyboard.press('End');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData(
        'text/html',
        // The first pasted paragraph joins the one at the caret, so the aligned ones come after it.
        '<p>Lead</p><p style="text-align: center">Pasted centre</p><p data-align="right">Pasted right</p>' +
          '<img src="x" onerror="window.__pwned = 1"><script>window.__pwned = 2</script><p onclick="window.__pwned = 3">Plain</p>',
      );
      document.querySelector('.note-text .tiptap')!.dispatchEvent(
        new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }),
      );
    });
    await saved(page, (t) => t.includes('<!-- align: center -->\nPasted centre') && t.includes('<!-- align: right -->\nPasted right'), 'the pasted HTML');
    await page.locator('.note-text p', { hasText: 'Plain' }).click();
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    expect(await page.locator('.note-text [onclick], .note-text [onerror], .note-text script').count()).toBe(0);

    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', 'typed <b>as text</b>');
      document.querySelector('.note-text .tiptap')!.dispatchEvent(
        new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }),
      );
    });
    await saved(page, (t) => t.includes('typed \\<b>as text\\</b>'), 'the pasted text');
  });

  it('a pasted picture is stored through save_image and shown through image_file', async () => {
    await page.locator('.note-text .tiptap p').first().click();
    await page.keyboard.press('End');
    // A noisy picture of some hundreds of kilobytes: pictures travel as arrays of numbers.
    const size = await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 300;
      const ctx = canvas.getContext('2d')!;
      const img = ctx.createImageData(300, 300);
      for (let i = 0; i < img.data.length; i++) img.data[i] = i % 4 === 3 ? 255 : Math.floor(Math.random() * 256);
      ctx.putImageData(img, 0, 0);
      const blob = await new Promise<Blob>((r) => canvas.toBlob((b) => r(b!), 'image/png'));
      const dt = new DataTransfer();
      dt.items.add(new File([blob], 'noise.png', { type: 'image/png' }));
      document.querySelector('.note-text .tiptap')!.dispatchEvent(
        new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }),
      );
      return blob.size;
    });
    expect(size).toBeGreaterThan(150_000);
    await wait_for(() => host.calls('save_image').length === 1, 'save_image');
    expect(host.calls('save_image')[0]).toMatchObject({ extension: 'png' });
    await saved(page, (t) => /!\[\]\([^)]+\.png\)/.test(t), 'the picture');
    await wait_for(() => host.calls('image_file').length > 0, 'image_file');
    await expect
      .poll(() => page.locator('.note-text img[src*="asset"]').evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth))
      .toBe(300);
  });
  it('typed, pasted and picked note links are all saved as [[name]] and shown as links', async () => {
    const paste = (text: string) =>
      page.evaluate((text) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', text);
        document.querySelector('.note-text .tiptap')!.dispatchEvent(
          new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }),
        );
      }, text);
    // Each piece goes on a new line after the note's last paragraph.
    const type_at_end = async (text: string) => {
      await page.locator('.note-text .tiptap > p').last().click();
      await page.keyboard.press('End');
      await page.keyboard.type(text);
    };
    await type_at_end('\nSee [[Prices]] now');
    await saved(page, (t) => t.includes('\nSee [[Prices]] now\n'), 'the typed link');
    await type_at_end('\nPasted ');
    await paste('[[Prices]] here');
    await saved(page, (t) => t.includes('\nPasted [[Prices]] here\n'), 'the pasted link');
    await type_at_end('\nPicked ');
    await page.getByRole('button', { name: en('ui.toolbar.group_insert') }).click();
    await page.locator('.note-link-pick button', { hasText: 'Prices' }).click();
    await saved(page, (t) => t.includes('\nPicked [[Prices]]\n'), 'the picked link');
    expect(read_text(path())).not.toMatch(/\\\[/);
    expect(await page.locator('.note-text .note-link').allTextContents()).toEqual(['Prices', 'Prices', 'Prices']);
    expect(await page.locator('.note-text .tiptap').innerText()).not.toContain('[[');
  });

  it('the word count stays the same after an edit that changes nothing', async () => {
    const words = (n: number) => en('ui.note.words').replace('%{words}', String(n));
    await page.locator('.tree button.note', { hasText: 'Counted' }).click();
    await page.locator('.note-text .tiptap ol').waitFor();
    await expect.poll(() => page.locator('.note-words').textContent()).toBe(words(5));
    await type_in_editor(page, ' x');
    await expect.poll(() => page.locator('.note-words').textContent()).toBe(words(6));
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await expect.poll(() => page.locator('.note-words').textContent()).toBe(words(5));
  });
});

describe('exports', () => {
  it.skipIf(COMMANDS.export_word || COMMANDS.export_pdf)('until the export commands land, no export is offered', async () => {
    const prepared = prepared_home({ '02-notes/Book note.md': note_file('Text.\n') });
    const host = await start_host([], prepared.home);
    try {
      const { page } = await open_main(host);
      await page.locator('.tree button.note', { hasText: 'Book note' }).click();
      await page.locator('.note-text .tiptap').waitFor();
      await page.locator('[data-cmd="history"]').waitFor();
      expect(await page.getByRole('button', { name: en('ui.note.export'), exact: true }).count()).toBe(0);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });

  it.runIf(COMMANDS.export_word)('an export flushes, calls its command with the note and puts the window title back', async () => {
    const prepared = prepared_home({ '02-notes/Book note.md': note_file('Text.\n') });
    const host = await start_host([null], prepared.home);
    try {
      const { page } = await open_main(host);
      await page.locator('.tree button.note', { hasText: 'Book note' }).click();
      await page.locator('.note-text .tiptap').waitFor();
      await page.getByRole('button', { name: en('ui.note.export'), exact: true }).click();
      await page.getByRole('menuitem', { name: en('ui.note.export_word') }).click();
      await wait_for(() => host.calls('export_word').length === 1, 'export_word');
      expect(host.calls('export_word')[0]).toEqual({ path: '02-notes/Book note.md' });
      expect(host.calls('checkpoint_note').length).toBeGreaterThan(0);
      await expect.poll(() => page.title()).toBe('Zarni');
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('settings folders', () => {
  it('moving the vault reloads the page on the new place', async () => {
    const prepared = prepared_home({ '02-notes/Moved.md': note_file('Here.\n') });
    const target = join(prepared.home, 'elsewhere');
    const host = await start_host([target], prepared.home);
    try {
      const { page } = await open_main(host);
      await page.locator('[data-cmd="settings"]').click();
      await page.locator('.tabs button[data-tab="folders"]').click();
      const starts = host.calls('vault_info').length;
      await page.locator('.folder-block', { hasText: en('ui.folders.notes') }).getByRole('button').click();
      await wait_for(() => host.calls('vault_info').length > starts, 'the page to start again');
      await page.locator('.tree button.note', { hasText: 'Moved' }).waitFor();
      const moved = md_files(join(target, '02-notes')).length + md_files(join(target, 'Zarni', '02-notes')).length;
      expect(moved).toBe(1);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});

describe('first run', () => {
  it('shows the six-step tour once a vault is open; skipping finishes it', async () => {
    const home = execFileSync('mktemp', ['-d', '/tmp/zarni-e2e-XXXXXX']).toString().trim();
    const vault = join(home, 'Documents', 'Zarni');
    mkdirSync(vault, { recursive: true });
    mkdirSync(join(home, 'config', 'app.zarni.desktop'), { recursive: true });
    writeFileSync(join(home, 'config', 'app.zarni.desktop', 'settings.json'), JSON.stringify({ locale: 'en', vault }));
    const host = await start_host([], home);
    try {
      const { page } = await open_main(host);
      await page.locator('.tour').waitFor();
      expect(await page.locator('.tour-step').textContent()).toBe(en('ui.tour.step').replace('%{n}', '1').replace('%{total}', '6'));
      await page.keyboard.press('ArrowRight');
      await page.locator('.tour-ring').waitFor();
      const ring = await page.locator('.tour-ring').boundingBox();
      const anchor = await page.locator('[data-tour="new"]').boundingBox();
      expect(ring!.width).toBeCloseTo(anchor!.width + 10, 0);
      await page.locator('[data-cmd="tour-skip"]').click();
      await wait_for(() => host.calls('finish_tour').length === 1, 'finish_tour');
      expect(await page.locator('.tour').count()).toBe(0);
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});
