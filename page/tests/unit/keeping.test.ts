// The editor writes a note back as it read it: opening and looking writes nothing new, and an edit
// of one block leaves every other block's text, and so its rendered meaning, as it was. The edits
// run through the editor's own schema and transactions, the writing through its SourceKeeper.
import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import { EditorState, type Transaction } from '@tiptap/pm/state';
import type { Node as PMNodeType } from '@tiptap/pm/model';
import MarkdownIt from 'markdown-it';
import { note_extensions, SourceKeeper } from '../../src/lib/editor';
import { parse_keeping } from '../../src/lib/markdown';
import { real_markdown } from '../real_markdown';

const schema = getSchema(note_extensions());

// A note as the editor opens it: its state and the writer that keeps its source.
function open(md: string) {
  const read = parse_keeping(md);
  const state = EditorState.create({ schema, doc: schema.nodeFromJSON(read.doc) });
  const keeper = new SourceKeeper(state.doc, read.kept);
  return { state, keeper, write: (doc: PMNodeType = state.doc) => keeper.write(doc) };
}

// The position just inside the first top-level paragraph, or null.
function first_paragraph(doc: PMNodeType): number | null {
  let at: number | null = null;
  doc.forEach((child, offset) => {
    if (at === null && child.type.name === 'paragraph' && child.content.size > 0) at = offset + 1;
  });
  return at;
}

function edit(state: EditorState, change: (tr: Transaction) => void): PMNodeType {
  const tr = state.tr;
  change(tr);
  return state.apply(tr).doc;
}

// The rendered HTML of each top-level block, the note's reference definitions applied to all.
const renderer = new MarkdownIt('default', { html: true, linkify: false, typographer: false });
function block_html(md: string): string[] {
  const env = {};
  const tokens = renderer.parse(md, env);
  const out: string[] = [];
  let start = 0;
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i].level === 0 && tokens[i].nesting <= 0) {
      out.push(renderer.renderer.render(tokens.slice(start, i + 1), renderer.options, env));
      start = i + 1;
    }
  }
  return out;
}
const squeezed = (html: string) => html.replace(/<br>\s*/g, '<br>').replace(/\s+/g, ' ').trim();

// Edits the first paragraph at its start; answers the note before and after as block HTML, and
// which blocks differ.
function edit_first_paragraph(md: string, words = 'Edited ') {
  const note = open(md);
  const at = first_paragraph(note.state.doc);
  if (at === null) return null;
  const written = note.write(edit(note.state, (tr) => tr.insertText(words, at)));
  const before = block_html(md);
  const after = block_html(written);
  const differ = after.map((_, i) => i).filter((i) => after[i] !== before[i]);
  return { written, before, after, differ };
}

// One small note per construct the editor cannot write in the same form.
const CONSTRUCTS: [string, string][] = [
  ['autolink', 'Home: <https://example.org/a_b>.\n\nSecond <https://example.org>.\n'],
  ['linked picture', 'Badges:\n\n[![build](https://ci.example.org/b.svg)](https://ci.example.org) [![cov](c.png)](https://c.example.org)\n'],
  ['html block', 'Text.\n\n<p align="center">\n  <img src="logo.png" width="200">\n</p>\n\nAfter.\n'],
  ['inline html', 'A <kbd>Ctrl</kbd>+<kbd>C</kbd> copy.\n'],
  ['escapes', 'Write `\\n` or \\n, a\\_b, snake_case_name and 2 * 3.\n'],
  ['hard breaks', 'Line one  \nline two\\\nline three\n'],
  ['soft breaks', 'A paragraph\nwrapped over\nthree lines.\n'],
  ['reference links', 'See [the docs][docs] and [home].\n\n[docs]: https://example.org/docs "Docs"\n[home]: https://example.org\n'],
  ['bullet markers', 'List:\n\n* star\n* star two\n\n+ plus\n'],
  ['ordered markers', 'Steps:\n\n1) one\n2) two\n'],
  ['underscore emphasis', 'An _emphasis_ and __strong__ word.\n'],
  ['setext heading', 'Title\n=====\n\nText.\n\nPart\n----\n'],
  ['indented code', 'Code:\n\n    make all\n    make install\n'],
  ['tilde fence', 'Run:\n\n~~~sh\nls -l\n~~~\n'],
  ['table with alignment', 'Grid:\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n'],
  ['comment', 'Text.\n\n<!-- a note to self -->\n\nMore.\n'],
  ['alignment comment', 'Text.\n\n<!-- align: center -->\nMiddle.\n'],
  ['CRLF line ends', 'One\r\nstill one.\r\n\r\n- a\r\n- b\r\n'],
  ['no final line end', 'First.\n\nLast line'],
  ['leading blank lines and trailing spaces', '\n\nText.   \n\n\n\nEnd.\n\n'],
  ['entities', 'Caf&eacute; &amp; &#169; &copy;\n'],
  ['nested list with four spaces', 'Items:\n\n- one\n    - inner\n- two\n'],
  ['block quote with lazy line', 'Said:\n\n> quoted\nlazy\n'],
  ['bengali', 'আমার সোনার বাংলা।\n\n*আমি* তোমায় ভালোবাসি।\n'],
];

describe('a note opened and not edited writes back byte for byte', () => {
  it.each(CONSTRUCTS)('%s', (_name, md) => {
    const note = open(md);
    expect(note.write()).toBe(md);
  });

});

describe('an edit of one paragraph keeps the rest of the note', () => {
  it.each(CONSTRUCTS)('%s', (_name, md) => {
    const r = edit_first_paragraph(md)!;
    expect(r.after.length).toBe(r.before.length);
    expect(r.differ).toHaveLength(1);
    const k = r.differ[0];
    // The edited paragraph says the same with the words added (white space aside).
    expect(squeezed(r.after[k])).toBe(squeezed(r.before[k]).replace(/^<p>/, '<p>Edited '));
  });

  it('a linked picture in the edited paragraph keeps its link', () => {
    const r = edit_first_paragraph('[![build](https://ci.example.org/b.svg)](https://ci.example.org) badge\n')!;
    expect(r.written).toBe('Edited [![build](https://ci.example.org/b.svg)](https://ci.example.org) badge\n');
  });

  it('a CRLF note keeps CRLF in the block written anew', () => {
    const r = edit_first_paragraph('One\r\ntwo.\r\n\r\nKept.\r\n')!;
    expect(r.written).toBe('Edited One two.\r\n\r\nKept.\r\n');
  });
});

describe('blocks added, removed and undone', () => {
  const cases: [string, string, (s: EditorState) => PMNodeType, string][] = [
    [
      'a paragraph put between a heading and the text right under it stands apart',
      '# Head\nText under.\n',
      (s) => edit(s, (tr) => tr.insert(s.doc.child(0).nodeSize, schema.node('paragraph', null, schema.text('New.')))),
      '# Head\n\nNew.\n\nText under.\n',
    ],
    [
      'an edited paragraph right under a heading stays right under it, and its line ends stay CRLF',
      '# Summary\r\nThis package\r\nholds types.\r\n\r\n# Details\r\n',
      (s) => edit(s, (tr) => tr.insertText('Edited ', s.doc.child(0).nodeSize + 1)),
      '# Summary\r\nEdited This package holds types.\r\n\r\n# Details\r\n',
    ],
    [
      'a paragraph added at the end of a note without a final line end',
      'First.\n\nLast',
      (s) => edit(s, (tr) => tr.insert(s.doc.content.size, schema.node('paragraph', null, schema.text('Added.')))),
      'First.\n\nLast\n\nAdded.\n',
    ],
    [
      'the definitions after a removed block are kept for the links that name them',
      'See [docs].\n\nGone.\n\n[docs]: https://example.org\n',
      (s) => edit(s, (tr) => tr.delete(s.doc.child(0).nodeSize, s.doc.child(0).nodeSize + s.doc.child(1).nodeSize)),
      'See [docs].\n\n[docs]: https://example.org\n',
    ],
    [
      'an edit taken back writes the note as it was',
      'A *b* <https://x.org>\n\nTwo\n',
      (s) => {
        const once = s.apply(s.tr.insertText('x', 1));
        return once.apply(once.tr.delete(1, 2)).doc;
      },
      'A *b* <https://x.org>\n\nTwo\n',
    ],
  ];
  it.each(cases)('%s', (_name, md, change, want) => {
    const note = open(md);
    const written = note.write(change(note.state));
    expect(written).toBe(want);
    // And it reads back as the editor shows it.
    expect(open(written).state.doc.eq(change(note.state))).toBe(true);
  });
});


const REAL = real_markdown(500, 400_000);

describe.skipIf(REAL.length === 0)('real Markdown files', () => {
  it('each opened and not edited writes back byte for byte', () => {
    const rewritten = REAL.filter((f) => open(f.text).write() !== f.text).map((f) => f.name);
    expect(rewritten).toEqual([]);
  });

  it('an edit of the first paragraph of each keeps every other block as it renders', () => {
    const bad: string[] = [];
    for (const f of REAL) {
      const r = edit_first_paragraph(f.text);
      if (!r) continue;
      if (r.after.length !== r.before.length || r.differ.length !== 1) bad.push(`${f.name}: blocks ${r.differ.join(',')}`);
    }
    expect(bad).toEqual([]);
  });
});
