// The note editor in the real window: what the user typed (real keys) is still shown and kept
// after a panel is opened and closed, a chapter opened from the book view shows its text, and
// opening, switching and exporting notes without typing leave their files and the history as they
// were.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { messages, wait_for } from '../e2e/harness';
import { LIMIT, start_world, type World } from './window';

const tables = messages();
const en = (key: string) => tables.en[key] ?? key;

// Markdown whose form the editor would write differently: no front matter, "_" and "*" bullets,
// an autolink, a soft line break, a linked picture.
const PLAIN = 'A snake_case word and <https://example.org/x>,\nand a soft break.\n\n* one\n* two\n\n[![logo](logo.png)](https://example.org)\n';
const OTHER = 'Another note, with a line\nthat goes on.\n';
const CHAPTER = '# Two\n\nThe second chapter has words.\n';

const FILES = {
  '02-notes/Plain.md': PLAIN,
  '02-notes/Other.md': OTHER,
  '03-projects/Novel/One.md': '# One\n\nThe first chapter.\n',
  '03-projects/Novel/Two.md': CHAPTER,
  '03-projects/Novel/.book.json': JSON.stringify({ title: 'Novel', author: 'A. Writer', order: ['One.md', 'Two.md'], target_words: null }),
};

// Each group of cases has a program of its own: the history checkpoints that typing leads to must
// not reach the group that counts commits.
let world: World;
function own_world(prepare?: (vault: string) => void) {
  beforeAll(async () => {
    world = await start_world({ files: FILES, prepare });
  });
  afterAll(async () => {
    await world?.stop();
  });
}

const header = (key: string) => `[...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === ${JSON.stringify(en(key))}).click()`;
const editor_text = () => world.main.eval<string>(`document.querySelector('.note-text .tiptap')?.textContent ?? ''`);
const history = () => execFileSync('git', ['-C', world.vault, 'log', '--all', '--format=%H %s'], { encoding: 'utf8' });

async function open_note(title: string, folder?: string) {
  if (folder) {
    await world.main.until(`!!document.querySelector('.tree button.folder[data-path=${JSON.stringify(folder)}]')`, 'the folder in the tree');
    await world.main.eval(`document.querySelector('.tree button.folder[data-path=${JSON.stringify(folder)}]').click()`);
  }
  await world.main.until(`[...document.querySelectorAll('.tree button.note')].some((b) => b.textContent.trim() === ${JSON.stringify(title)})`, 'the note in the tree');
  await world.main.eval(`[...document.querySelectorAll('.tree button.note')].find((b) => b.textContent.trim() === ${JSON.stringify(title)}).click()`);
  await world.main.until(`document.querySelector('.tree button.note.open')?.textContent.trim() === ${JSON.stringify(title)} && !!document.querySelector('.note-text .tiptap')`, 'the note ' + title);
}

// The editor comes to show the text (it fills in once the note is read), else the test fails
// with what it shows.
async function shown(text: string) {
  await wait_for(async () => (await editor_text()).includes(text), 'the editor to show: ' + text, 20_000).catch(() => {});
  expect(await editor_text()).toContain(text);
}

async function saved() {
  await world.main.until(`document.querySelector('.note-state')?.dataset.pending === 'false'`, 'the note to be saved');
}

// The vault-relative path of the note file holding the text.
function file_with(text: string): string | null {
  for (const entry of readdirSync(world.vault, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !entry.name.endsWith('.md')) continue;
    const path = join(entry.parentPath, entry.name);
    if (path.includes('/.git/')) continue;
    if (readFileSync(path, 'utf8').includes(text)) return path.slice(world.vault.length + 1);
  }
  return null;
}

describe('what the user typed', () => {
  own_world();
  it.each([
    ['the recordings panel', 'ui.header.audio', 'recordings'],
    ['the scans panel', 'ui.header.scan', 'scans'],
  ])('is shown and kept after %s is opened and closed', async (_name, key, word) => {
    const w = world;
    const first = `First paragraph typed before the ${word}.`;
    await w.main.eval(`document.querySelector('[data-cmd="new-note"]').click()`);
    await w.main.until(`!!document.querySelector('.note-text .tiptap')`, 'the new note');
    await w.click(w.main, '.note-text .tiptap');
    w.type(first);
    await wait_for(() => file_with(first) !== null, 'the typed text in its file', LIMIT);
    await saved();
    const file = file_with(first)!;

    await w.main.eval(header(key));
    await w.main.until(`document.querySelector('.note-text .tiptap') === null || document.querySelector('.audio-panel, .scan-panel') !== null`, 'the panel');
    await w.main.eval(header(key));
    await w.main.until(`!!document.querySelector('.note-text .tiptap')`, 'the editor again');
    await shown(first);

    await w.click(w.main, '.note-text .tiptap p');
    w.keys('ctrl+End');
    w.type(' Second thought.');
    await wait_for(() => readFileSync(join(w.vault, file), 'utf8').includes('Second thought.'), 'the second sentence in the file', LIMIT);
    await saved();
    expect(readFileSync(join(w.vault, file), 'utf8')).toContain(first + ' Second thought.');
  });
});

describe('a chapter opened from the book view', () => {
  own_world();
  it('shows the chapter as it was saved, after it was typed into', async () => {
    const w = world;
    await open_note('Two', '03-projects/Novel');
    await w.click(w.main, '.note-text .tiptap p');
    w.keys('ctrl+End');
    w.type(' Typed in the chapter.');
    await wait_for(() => readFileSync(join(w.vault, '03-projects/Novel/Two.md'), 'utf8').includes('Typed in the chapter.'), 'the typing in the file', LIMIT);
    await saved();
    await w.main.eval(`document.querySelector('.tree button.folder[data-path="03-projects/Novel"]').click()`);
    await w.main.until(`[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === ${JSON.stringify(en('ui.book.open'))})`, 'the book button');
    await w.main.eval(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(en('ui.book.open'))}).click()`);
    await w.main.until(`!!document.querySelector('.book-view li[data-chapter="03-projects/Novel/Two.md"]')`, 'the book view');
    await w.main.eval(`document.querySelector('.book-view li[data-chapter="03-projects/Novel/Two.md"] button.link').click()`);
    await w.main.until(`(document.querySelector('.note-text .tiptap')?.textContent ?? '').includes('The second chapter')`, 'the chapter in the editor');
    await shown('The second chapter has words. Typed in the chapter.');
  });
});

// A vault whose files are all in its history already, as a vault in use is.
function committed(vault: string) {
  const git = (...args: string[]) => execFileSync('git', ['-C', vault, '-c', 'user.name=T', '-c', 'user.email=t@example.org', ...args]);
  git('init', '-q');
  git('add', '-A');
  git('commit', '-q', '-m', 'Start');
}

describe('notes opened, switched and exported without typing', () => {
  own_world(committed);
  it('keep their files byte for byte and add nothing to the history', async () => {
    const w = world;
    const log = history();
    const plain = readFileSync(join(w.vault, '02-notes/Plain.md'));
    const other = readFileSync(join(w.vault, '02-notes/Other.md'));
    await open_note('Plain');
    await open_note('Other');
    await open_note('Plain');
    // Exporting first settles the note; the save dialog that follows is cancelled.
    await w.main.eval(`[...document.querySelectorAll('.note-editor button')].find((b) => b.textContent.trim() === ${JSON.stringify(en('ui.note.export'))}).click()`);
    await w.main.until(`!!document.querySelector('.note-editor .menu[role="menu"]')`, 'the export menu');
    await w.main.eval(`document.querySelector('.note-editor .menu[role="menu"] button').click()`);
    await wait_for(() => w.dialog_open(), 'the save dialog', LIMIT);
    expect(readFileSync(join(w.vault, '02-notes/Plain.md')).equals(plain)).toBe(true);
    w.cancel_dialog();
    await wait_for(() => !w.dialog_open(), 'the dialog to close', LIMIT);
    await open_note('Other');
    await w.main.eval(`window.__zarni.invoke('app_version', {})`);
    expect(readFileSync(join(w.vault, '02-notes/Plain.md')).equals(plain)).toBe(true);
    expect(readFileSync(join(w.vault, '02-notes/Other.md')).equals(other)).toBe(true);
    expect(history()).toBe(log);
  });
});
