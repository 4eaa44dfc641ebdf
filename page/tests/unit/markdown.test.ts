// Markdown read and written by the editor: round trips, alignment comments and note links.
import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { Node as EditorNode } from '@tiptap/pm/model';
import { parse_markdown, plain_text, write_markdown, type PMNode } from '../../src/lib/markdown';
import { word_count } from '../../src/lib/format';

const round = (md: string) => write_markdown(parse_markdown(md));

function find(node: PMNode, type: string): PMNode[] {
  const out: PMNode[] = [];
  const walk = (n: PMNode) => {
    if (n.type === type) out.push(n);
    n.content?.forEach(walk);
  };
  walk(node);
  return out;
}

describe('Markdown written back unchanged', () => {
  it.each([
    ['paragraphs', 'One.\n\nTwo.\n'],
    ['headings', '# Title\n\n## Part\n\nText.\n'],
    ['centred paragraph', 'Before.\n\n<!-- align: center -->\nMiddle.\n\nAfter.\n'],
    ['aligned heading', '<!-- align: right -->\n## Right\n'],
    ['alignment inside a quote', '> <!-- align: justify -->\n> Quoted.\n'],
    ['alignment inside a list item', '- <!-- align: center -->\n  Item.\n- Other.\n'],
    ['note link', 'See [[Note A]] today.\n'],
    ['note link kept as text in code', 'Code `[[Note A]]` stays.\n'],
    ['emphasis', 'A *soft* and **strong** and ***both*** word.\n'],
    ['strike and link', 'A ~~gone~~ [site](https://example.org "Title").\n'],
    ['bullets and order', '- one\n- two\n\n1. first\n2. second\n'],
    ['nested list', '- one\n  - inner\n- two\n'],
    ['tasks', '- [ ] open\n- [x] done\n'],
    ['fenced code', '```js\nlet a = 1;\n```\n'],
    ['rule', 'Above.\n\n---\n\nBelow.\n'],
    ['table', '| a | b |\n| --- | --- |\n| 1 | 2 |\n'],
    ['picture', '![A cat, sleeping](attachments/cat.png)\n'],
    ['raw html block', '<div class="x">raw</div>\n'],
    ['comment before a list stays html', '<!-- align: center -->\n\n- item\n'],
    ['bengali', 'আমার সোনার বাংলা।\n'],
    ['escaped markdown characters', 'a \\* b \\_ c \\[d\\]\n'],
  ])('%s', (_name, md) => {
    expect(round(md)).toBe(md);
  });
});

describe('alignment comments', () => {
  it('a comment, a blank line and a paragraph read as a centred paragraph', () => {
    const doc = parse_markdown('<!-- align: center -->\n\nHello\n');
    expect(doc.content).toEqual([
      { type: 'paragraph', attrs: { align: 'center' }, content: [{ type: 'text', text: 'Hello' }] },
    ]);
    expect(write_markdown(doc)).toBe('<!-- align: center -->\nHello\n');
  });

  it.each([
    ['spaces inside', '<!--align:center-->\nX\n', 'center'],
    ['followed by a heading', '<!-- align: justify -->\n# X\n', 'justify'],
  ])('%s', (_n, md, want) => {
    const doc = parse_markdown(md);
    expect(doc.content?.[0].attrs?.align).toBe(want);
    expect(find(doc, 'htmlBlock')).toHaveLength(0);
  });

  it.each([
    ['an unknown value', '<!-- align: middle -->\nX\n'],
    ['a comment followed by a list', '<!-- align: center -->\n- X\n'],
    ['a comment followed by another comment', '<!-- align: center -->\n\n<!-- align: left -->\n'],
    ['a comment at the end', 'X\n\n<!-- align: center -->\n'],
  ])('stays html: %s', (_n, md) => {
    expect(find(parse_markdown(md), 'htmlBlock').length).toBeGreaterThan(0);
  });

  it('a comment before another comment aligns nothing, the second aligns its paragraph', () => {
    const doc = parse_markdown('<!-- align: center -->\n\n<!-- align: right -->\nX\n');
    expect(doc.content?.map((n) => n.type)).toEqual(['htmlBlock', 'paragraph']);
    expect(doc.content?.[1].attrs?.align).toBe('right');
  });

  it('a table cell never carries an alignment line', () => {
    const doc = parse_markdown('| a |\n| --- |\n| b |\n');
    const cell = find(doc, 'tableCell')[0];
    cell.content![0].attrs = { align: 'center' };
    expect(write_markdown(doc)).toBe('| a |\n| --- |\n| b |\n');
  });
});

describe('note links', () => {
  it.each([
    ['[[Note A]]', ['Note A']],
    ['[[A]] and [[B c]]', ['A', 'B c']],
    ['[[]] [[a\nb]] [[x[y]]', []],
    ['`[[A]]`', []],
    ['```\n[[A]]\n```', []],
    ['[[বাংলা নোট]]', ['বাংলা নোট']],
  ])('%s', (md, targets) => {
    expect(find(parse_markdown(md), 'noteLink').map((n) => n.attrs?.target)).toEqual(targets);
  });
});

describe('shapes the editor needs', () => {
  it.each([
    ['a list item that starts with a heading', '- # Title\n'],
    ['a list item that starts with code', '- ```\n  x\n  ```\n'],
  ])('%s reads with a leading paragraph and writes back the same', (_n, md) => {
    const doc = parse_markdown(md);
    const item = find(doc, 'listItem')[0];
    expect(item.content?.[0].type).toBe('paragraph');
    expect(write_markdown(doc)).toBe(md);
  });
});

// The count shown on opening (from the note's Markdown) and after an edit (from the editor's
// document) come from the same reading of the text, so the marks of the Markdown never count.
describe('words of a note', () => {
  const words = (md: string) => word_count(plain_text(parse_markdown(md)));
  it.each([
    ['a web link counts its words only', 'See [the site](https://example.org/a/b) now.\n', 4],
    ['list numbers are not words', '1. first\n2. second\n', 2],
    ['a picture counts nothing', 'A ![pic](attachments/a/b.png) here.\n', 2],
    ['alignment comments count nothing', '<!-- align: center -->\nMiddle line.\n', 2],
    ['a note link is its name', 'See [[Note A]] now.\n', 4],
    ['emphasis and headings', '# Big title\n\nA **strong** word.\n', 5],
    ['blocks never run together', 'one\n\ntwo\n', 2],
    ['table cells', '| a | b |\n| --- | --- |\n| c | d |\n', 4],
  ])('%s', (_n, md, want) => {
    expect(words(md)).toBe(want);
    // What the editor holds after an edit that changes nothing reads the same.
    expect(words(write_markdown(parse_markdown(md)))).toBe(want);
  });
});

// Notes nested far deeper than the reader follows: nothing of them is lost on the way through the
// editor, and what the editor is given stays shallow and valid for it.
describe('deeply nested notes', () => {
  const depth = (root: PMNode): number => {
    let most = 0;
    const stack: [PMNode, number][] = [[root, 1]];
    while (stack.length) {
      const [n, d] = stack.pop()!;
      most = Math.max(most, d);
      for (const c of n.content ?? []) stack.push([c, d + 1]);
    }
    return most;
  };

  it.each([
    ['block quotes', '>'.repeat(100000) + ' quoted words\n', '>'],
    ['lists', '- '.repeat(20000) + 'listed words\n', '-'],
    ['quotes in lists', '> - '.repeat(20000) + 'mixed words\n', '>'],
  ])('%s keep their words and their depth', (_n, md, marker) => {
    const doc = parse_markdown(md);
    expect(depth(doc)).toBeLessThan(300);
    const written = write_markdown(doc);
    expect(written.trimEnd().split(' ').slice(-2)).toEqual(md.trimEnd().split(' ').slice(-2));
    expect(written.split(marker).length).toBe(md.split(marker).length);
    // Opening what was saved reads the same again.
    expect(write_markdown(parse_markdown(written))).toBe(written);
  });

  it.each([
    ['deep strong emphasis', '*'.repeat(50000) + 'strong words' + '*'.repeat(50000) + '\n', '**strong words**\n'],
    ['deep emphasis', '_'.repeat(50001) + 'words' + '_'.repeat(50001) + '\n', '***words***\n'],
    ['strong inside strong', '**a **b** c**\n', '**a b c**\n'],
  ])('%s gives each text a mark once', (_n, md, want) => {
    const doc = parse_markdown(md);
    const check = () => {
      try {
        EditorNode.fromJSON(getSchema([StarterKit]), doc).check();
        return 'valid';
      } catch (e) {
        return String(e).slice(0, 80);
      }
    };
    expect(check()).toBe('valid');
    expect(write_markdown(doc)).toBe(want);
  });
});
