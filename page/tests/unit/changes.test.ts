// Word changes, applying them to an edited text, doubt location and the marks a text can draw.
import { describe, expect, it } from 'vitest';
import { apply_change, drawable_marks, locate_doubts, word_changes, type Mark } from '../../src/lib/changes';

describe('word changes', () => {
  it.each([
    ['equal texts have none', 'আমি ভাত খাই।', 'আমি ভাত খাই।', []],
    ['a word replaced', 'the cat sat', 'the dog sat', [{ start: 4, end: 7, before: 'cat', after: 'dog' }]],
    ['a comma added after a word', 'yes no maybe', 'yes, no maybe', [{ start: 0, end: 3, before: 'yes', after: 'yes,' }]],
    ['an inserted word joins with its white space', 'a c', 'a b c', [{ start: 2, end: 2, before: '', after: 'b ' }]],
    ['a deleted word', 'a b c', 'a c', [{ start: 2, end: 4, before: 'b ', after: '' }]],
  ])('%s', (_name, a, b, want) => {
    expect(word_changes(a, b)).toEqual(want);
  });

  it('applying every change from the last to the first gives the corrected text', () => {
    const a = 'এটা একটা পরীক্ষা লেখা, যেখানে ভুল আছে।';
    const b = 'এটি একটি পরীক্ষার লেখা, যেখানে ভুল নেই।';
    const changes = word_changes(a, b);
    let text = a;
    for (const c of [...changes].reverse()) text = apply_change(text, c, 0)!;
    expect(text).toBe(b);
  });

  it('a change whose before was edited away cannot be applied', () => {
    const [c] = word_changes('the cat sat', 'the dog sat');
    expect(apply_change('the bird sat', c, 0)).toBeNull();
    expect(apply_change('so the cat sat', c, 0)).toBe('so the dog sat');
  });
});

describe('doubt location', () => {
  it.each([
    ['in order, each after the previous match', 'কাল কাল সকাল', ['কাল', 'কাল'], [[0, 0, 3], [1, 4, 7]]],
    ['inside another word does not count', 'সকাল কাল', ['কাল'], [[0, 5, 8]]],
    ['a digit touching it does not count', 'ab2 ab', ['ab'], [[0, 4, 6]]],
    ['a doubt not found is skipped', 'one two', ['three', 'two'], [[1, 4, 7]]],
  ])('%s', (_name, text, words, want) => {
    expect(locate_doubts(text, words.map((word) => ({ word }))).map((m) => [m.doubt, m.start, m.end])).toEqual(want);
  });
});

describe('marks on the text', () => {
  const m = (start: number, end: number): Mark => ({ start, end, kind: 'doubt', active: false });
  it('skips overlapping, empty and overrunning marks, in order of start', () => {
    expect(drawable_marks([m(6, 8), m(0, 3), m(2, 5), m(4, 4), m(9, 12)], 10).map((x) => [x.start, x.end])).toEqual([
      [0, 3],
      [6, 8],
    ]);
  });
});
