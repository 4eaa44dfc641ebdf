// Quick checks, doubt location, word changes and their placing, in tables of texts.
import { describe, expect, it } from 'vitest';
import { apply_change, apply_fix, check_context, fix_if_unchanged, locate_doubts, quick_checks, word_changes, type Check } from '../../src/lib/checks';

const found = (text: string) => quick_checks(text).map((c) => [c.kind, text.slice(c.start, c.end), c.fix ?? null]);

describe('quick checks', () => {
  it.each([
    ['a blank before a danda', 'আমি ভাত খাই ।', [['space_before', ' ', '']]],
    ['a blank and a tab before a comma', 'one \t, two', [['space_before', ' \t', '']]],
    ['a full stop after a Bengali word before a line break', 'আমি ভাত খাই.\nতারপর', [['full_stop', '.', '।']]],
    ['a full stop at the end', 'সে বাড়ি গেল.', [['full_stop', '.', '।']]],
    ['an abbreviation and a name', 'ডা. রহিম এলেন', []],
    ['an abbreviation inside brackets', '(মো. করিম)', []],
    ['a word holding another full stop', 'খ্রি.পূ. ৫০০', []],
    ['a Bengali decimal number', 'দাম ১২.৫০ টাকা', []],
    ['an English full stop', 'It is done. Next', []],
    ['a bar for a danda', 'আমি যাব |', [['bar_for_danda', ' |', '।']]],
    ['a bar glued to the word', 'আমি যাব|\nপরে', [['bar_for_danda', '|', '।']]],
    ['a bar between Latin words', 'a | b', []],
    ['a doubled word', 'the the end', [['doubled', ' the', '']]],
    ['a doubled word across case', 'The the end', [['doubled', ' the', '']]],
    ['a doubled "a"', 'a a cat', [['doubled', ' a', '']]],
    ['a doubled capital I', 'I I said', []],
    ['different words', 'the then', []],
    ['mixed digits', 'মোট ১২3 টি', [['mixed_digits', '১২3', null]]],
    ['mixed digits with a decimal point', '২.5', [['mixed_digits', '২.5', null]]],
    ['plain digits', '123 ও ১২৩', []],
    ['Bengali glued to Latin', 'আমিabc যাই', [['mixed_letters', 'আমিabc', null]]],
    ['a lone opening bracket', 'একটি (বাক্য', [['unclosed', '(', null]]],
    ['a lone closing guillemet', 'text » more', [['unclosed', '»', null]]],
    ['balanced marks', '«কথা» (আর [এই]) “ভালো”', []],
    ['list numbering with a Bengali digit in brackets', '(১) প্রথম\n(২) দ্বিতীয়', []],
    ['list numbering with a digit and a bracket', '1) first\n২) দ্বিতীয়\nক) একটি', []],
    ['a closing bracket after a word', 'এটা ভুল) আছে', [['unclosed', ')', null]]],
    ['three straight quotes', 'he said "yes" and "no', [['unclosed', '"', null]]],
    ['brackets checked per paragraph', 'শুরু (এখানে\n\nশেষ) এখানে', [['unclosed', '(', null], ['unclosed', ')', null]]],
  ])('%s', (_, text, want) => {
    expect(found(text)).toEqual(want);
  });

  it('orders the checks by position and the third quote is the one reported', () => {
    const text = 'ক "খ" "গ';
    const checks = quick_checks(text);
    expect(checks.map((c) => c.start)).toEqual([text.lastIndexOf('"')]);
    const many = quick_checks('আমি ,যাব. the the (');
    expect(many.map((c) => c.kind)).toEqual(['space_before', 'full_stop', 'doubled', 'unclosed']);
  });

  it.each([
    ['আমি ভাত খাই ।', 'আমি ভাত খাই।'],
    ['সে বাড়ি গেল.', 'সে বাড়ি গেল।'],
    ['আমি যাব |', 'আমি যাব।'],
    ['the the end', 'the end'],
  ])('the fix of %j', (text, want) => {
    expect(apply_fix(text, quick_checks(text)[0])).toBe(want);
  });

  it('a check without a fix leaves the text', () => {
    const check: Check = { kind: 'unclosed', start: 0, end: 1 };
    expect(apply_fix('(x', check)).toBe('(x');
  });
});

describe('doubt location', () => {
  it.each([
    ['whole words in order', 'ভাত খাই ভাত', ['ভাত', 'ভাত'], [[0, 0, 3], [1, 8, 11]]],
    ['not inside a longer word', 'ভাতে ভাত', ['ভাত'], [[0, 5, 8]]],
    ['a missing doubt is skipped', 'cat dog', ['bird', 'dog'], [[1, 4, 7]]],
    ['each from the end of the previous match', 'dog cat', ['cat', 'dog'], [[0, 4, 7]]],
    ['decomposed doubts are composed first', 'কোন কথা', ['কো'.normalize('NFD') + 'ন'], [[0, 0, 3]]],
    ['a digit touching it does not count', 'ab2 ab', ['ab'], [[0, 4, 6]]],
    ['as the scan keeps them, with their word', 'সকাল কাল', [{ word: 'কাল' }], [[0, 5, 8]]],
  ])('%s', (_, text, doubts, want) => {
    expect(locate_doubts(text, doubts).map((m) => [m.doubt, m.start, m.end])).toEqual(want);
  });
});

describe('word changes', () => {
  it.each([
    ['an added comma', 'আমি ভাত খাই', 'আমি, ভাত খাই', [[0, 'আমি', 'আমি,']]],
    ['one word replaced', 'the cat sat', 'the dog sat', [[4, 'cat', 'dog']]],
    ['an inserted word', 'the cat sat', 'the black cat sat', [[4, '', 'black ']]],
    ['a deleted word', 'the black cat', 'the cat', [[4, 'black ', '']]],
    ['two neighbouring replacements stay apart', 'a b c', 'x b y', [[0, 'a', 'x'], [4, 'c', 'y']]],
    ['a replacement and an insertion after a blank merge', 'one two', 'uno dos two', [[0, 'one', 'uno dos']]],
    ['changed white space only', 'a  b', 'a b', [[2, ' ', '']]],
    ['equal texts', 'same text', 'same text', []],
    ['an empty old text', '', 'new', [[0, '', 'new']]],
    ['an inserted word joins with its white space', 'a c', 'a b c', [[2, '', 'b ']]],
    ['a word moved to the front', 'b a', 'a b', [[0, '', 'a '], [1, ' a', '']]],
  ])('%s', (_, old_text, new_text, want) => {
    const changes = word_changes(old_text, new_text);
    expect(changes.map((c) => [c.start, c.before, c.after])).toEqual(want);
    for (const c of changes) expect(old_text.slice(c.start, c.end)).toBe(c.before);
  });

  // A change is kept only when its two sides differ: each is offered to the user to take or leave,
  // and one that changes nothing would be a row with nothing to take. Applying them all, from the
  // first with the running shift or from the last without one, gives the corrected text.
  it('every change changes something, and taking them all gives the corrected text', () => {
    const cases = [
      ['আমি ভাত খাই. সে যায়', 'আমি ভাত খাই। সে যাবে'],
      ['এটা একটা পরীক্ষা লেখা, যেখানে ভুল আছে।', 'এটি একটি পরীক্ষার লেখা, যেখানে ভুল নেই।'],
      ['the cat sat on the mat', 'a dog sat on a red mat'],
      ['one two three', 'one three four'],
      ['a  b\tc', 'a b\nc'],
      ['x y x y', 'y x y x'],
      [' lead and trail ', 'lead  and trail'],
      ['same words, other lines', 'same\nwords,\nother lines'],
    ];
    for (const [old_text, new_text] of cases) {
      const changes = word_changes(old_text, new_text);
      for (const c of changes) expect(c.before, JSON.stringify([old_text, c])).not.toBe(c.after);
      let text = old_text;
      let shift = 0;
      for (const c of changes) {
        text = apply_change(text, c, shift)!;
        shift += c.after.length - c.before.length;
      }
      expect(text).toBe(new_text);
      text = old_text;
      for (const c of [...changes].reverse()) text = apply_change(text, c, 0)!;
      expect(text).toBe(new_text);
    }
  });
});

describe('placing a change', () => {
  const change = { start: 4, end: 7, before: 'cat', after: 'dog' };
  it.each([
    ['in place', 'the cat sat', 0, 'the dog sat'],
    ['moved by the shift', 'xx the cat sat', 3, 'xx the dog sat'],
    ['moved by an edit, found within 40 characters', 'new words the cat sat', 0, 'new words the dog sat'],
    ['the nearer of the two occurrences', 'cats x cat', 0, 'cats x dog'],
    ['gone from the text', 'the bird sat', 0, null],
    ['found again after words were put before it', 'so the cat sat', 0, 'so the dog sat'],
  ] as const)('%s', (_, text, shift, want) => {
    expect(apply_change(text, change, shift)).toBe(want);
  });

  it('a pure insertion goes at its place while it lies in the text', () => {
    const insert = { start: 4, end: 4, before: '', after: 'black ' };
    expect(apply_change('the cat', insert, 0)).toBe('the black cat');
    expect(apply_change('the', insert, 0)).toBeNull();
  });
});

describe('a check as listed and fixed', () => {
  // Fourteen UTF-16 units can end between a letter and its vowel sign or inside a joined letter;
  // the context then stops at the letter before, never drawing a lone sign.
  it.each([
    ['a vowel sign on either side', 'কি'.repeat(10) + 'ক ,' + 'কি'.repeat(10), '…' + 'কি'.repeat(6) + 'ক', ',' + 'কি'.repeat(6) + '…'],
    ['a joined letter before', 'ন্তু'.repeat(4) + ' ।', '…' + 'ন্তু'.repeat(3), '।'],
    ['a joined letter after', 'ক ।' + 'ন্তু'.repeat(5), 'ক', '।' + 'ন্তু'.repeat(3) + '…'],
  ])('the context is cut between whole letters: %s', (_, text, before, after) => {
    const c = quick_checks(text)[0];
    expect(c.kind).toBe('space_before');
    expect(check_context(text, c)).toEqual({ before, stretch: ' ', after });
  });

  it('shows fourteen characters on each side, cut with "…"', () => {
    const text = 'এটি একটি দীর্ঘ বাক্য যার শেষে ভুল আছে ।';
    const c = quick_checks(text)[0];
    expect(c.kind).toBe('space_before');
    const ctx = check_context(text, c);
    expect(ctx).toEqual({ before: '…' + text.slice(c.start - 14, c.start), stretch: ' ', after: '।' });
    expect(check_context('0123456789abcdefXY0123456789abcdef', { start: 16, end: 18 })).toEqual({
      before: '…23456789abcdef', stretch: 'XY', after: '0123456789abcd…',
    });
  });

  it('fixes only while the text still reads the stretch', () => {
    const t = 'আমি এলাম ।';
    const c = quick_checks(t).find((k) => k.kind === 'space_before')!;
    expect(fix_if_unchanged(t, c, ' ')).toBe('আমি এলাম।');
    expect(fix_if_unchanged('আমি এলামX।', c, ' ')).toBeNull();
    expect(fix_if_unchanged(t, { kind: 'unclosed', start: 0, end: 1 }, t[0])).toBeNull();
  });
});
