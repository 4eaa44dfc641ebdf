// The manual's own checks over the real bundled files: every chapter and drawing in both languages,
// the same sections in both, pictures that exist, screen names that are texts the program shows, no
// raw HTML, and the help passages a backup question chooses.
import tables from '@messages';
import { describe, expect, it } from 'vitest';
import { choose_passages, manual_search, type Chapter } from '../../src/lib/help';
import { drawing, drawing_files, drawing_name, LANGUAGES, MANUAL } from '../../src/lib/manual';
import { parse_markdown, type PMNode } from '../../src/lib/markdown';

const CHAPTERS = [
  '01-start', '02-vault-notes', '03-capture', '04-search', '05-ask', '06-review', '07-privacy-ai', '08-backup',
  '10-troubleshooting', '11-folders-by-example', '12-example-student', '13-example-lawyer', '14-example-researcher',
  '15-example-household', '16-example-writer',
];
const DRAWINGS: Record<string, string> = {
  'capture-flow': '03-capture', teacher: '11-folders-by-example', student: '12-example-student',
  lawyer: '13-example-lawyer', researcher: '14-example-researcher', household: '15-example-household',
};

// The texts the program shows, per language: the page's tables, which the test run takes from the
// build's copy of messages.tsv (ZARNI_MESSAGES; the fixture alone holds one text).
function shown_texts(): Record<'en' | 'bn', Set<string>> {
  if (Object.keys(tables.en).length < 100) throw new Error("no translation tables: set ZARNI_MESSAGES to the build's messages.json");
  return { en: new Set(Object.values(tables.en)), bn: new Set(Object.values(tables.bn)) };
}

const present = (id: string) => LANGUAGES.filter((l) => MANUAL[l].some((c) => c.id === id));
const in_both = CHAPTERS.filter((id) => present(id).length === 2);
const chapter = (lang: 'en' | 'bn', id: string) => MANUAL[lang].find((c) => c.id === id)!;
const headings = (c: Chapter) => c.body.split('\n').filter((l) => /^#{2,3} /.test(l)).map((l) => l.indexOf(' '));

function walk(node: PMNode, visit: (n: PMNode) => void) {
  visit(node);
  for (const k of node.content ?? []) walk(k, visit);
}

describe('the manual', () => {
  it('holds every chapter and every drawing in both languages, and nothing else', () => {
    for (const lang of LANGUAGES) expect(MANUAL[lang].map((c) => c.id)).toEqual(CHAPTERS);
    const files = drawing_files();
    expect(files).toEqual(Object.keys(DRAWINGS).flatMap((n) => [`${n}.bn`, `${n}.en`]).sort());
  });

  it.each(in_both)('%s has the same sections in both languages, and a title', (id) => {
    const en = chapter('en', id), bn = chapter('bn', id);
    expect(en.body.startsWith('# ') && bn.body.startsWith('# ')).toBe(true);
    expect(en.title && bn.title).toBeTruthy();
    expect(headings(bn)).toEqual(headings(en));
  });

  const shown = shown_texts();
  const every = LANGUAGES.flatMap((lang) => MANUAL[lang].map((c) => [lang, c.id] as const));

  it.each(every)('%s/%s names only screen texts the program shows, in its language', (lang, id) => {
    const names = [...chapter(lang, id).body.matchAll(/«([^«»\n]*)»/g)].map((m) => m[1]);
    const wrong = names.filter((n) => !shown[lang].has(n) || n.includes('%{'));
    expect(wrong).toEqual([]);
    // Every opening mark is closed on its line.
    for (const line of chapter(lang, id).body.split('\n'))
      expect((line.match(/«/g) ?? []).length, line).toBe((line.match(/»/g) ?? []).length);
  });

  it.each(every)('%s/%s has no raw HTML, and its pictures are drawings of its language', (lang, id) => {
    const doc = parse_markdown(chapter(lang, id).body);
    const html: string[] = [];
    const pictures: string[] = [];
    walk(doc, (n) => {
      if (n.type === 'htmlBlock' || n.type === 'htmlInline') html.push(String(n.attrs?.html));
      if (n.type === 'image') pictures.push(String(n.attrs?.src));
    });
    expect(html).toEqual([]);
    for (const src of pictures) {
      const name = drawing_name(src);
      expect(name, src).not.toBeNull();
      expect(Object.keys(DRAWINGS), src).toContain(name);
      expect(drawing(src, lang), src).toMatch(/^\s*(<\?xml[^>]*>\s*)?<svg[\s>]/);
    }
  });

  // The help panel's choice for the backup question, in each language's own words.
  it.each([
    ['en', 'How do I back up my notes?'],
    ['bn', 'আমার নোটের ব্যাকআপ কীভাবে নেব?'],
  ] as const)('the %s question %j chooses one to four passages, all of that language\'s backup chapter', (lang, question) => {
    const other = lang === 'en' ? 'bn' : 'en';
    const chosen = choose_passages(question, other, MANUAL);
    expect(chosen.length).toBeGreaterThanOrEqual(1);
    expect(chosen.length).toBeLessThanOrEqual(4);
    const backup = chapter(lang, '08-backup');
    for (const p of chosen) {
      expect(p.chapter).toBe('08-backup');
      expect(p.title.startsWith(backup.title)).toBe(true);
    }
  });

  it('the manual search finds the backup chapter first for its own words', () => {
    expect(manual_search(MANUAL.en, 'rsync backup')[0]?.chapter).toBe('08-backup');
    expect(manual_search(MANUAL.bn, 'rsync ব্যাকআপ')[0]?.chapter).toBe('08-backup');
  });
});
