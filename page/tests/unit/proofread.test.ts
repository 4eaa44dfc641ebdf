// Proofreading corrections from an AI's corrected block text: word corrections, paragraph breaks
// snapped to a sentence start, context around them, and positions after taken corrections.
import { describe, expect, it } from 'vitest';
import { all_corrections, block_corrections, follow_word, shifted_from, strip_breaks } from '../../src/lib/proofread';

const para = (text: string, pos = 1, top_paragraph = true) => ({ pos, text, top_paragraph });

describe('break marks', () => {
  it.each([
    ['one. ¶two', 'one. two', [5]],
    ['one. ¶ two', 'one. two', [5]],
    ['one.¶ two', 'one. two', [4]],
    ['no marks', 'no marks', []],
  ])('%j', (text, want, marks) => {
    expect(strip_breaks(text)).toEqual({ text: want, marks });
  });
});

describe('corrections of a block', () => {
  it('an added comma gives one correction from the word to the word with the comma', () => {
    const list = block_corrections(para('আমি ভাত খাই'), 'আমি, ভাত খাই');
    expect(list.map((c) => [c.kind, c.from, c.before, c.after, c.lead, c.trail])).toEqual([['word', 1, 'আমি', 'আমি,', '', ' ভাত খাই']]);
  });

  it('a pure insertion is widened to the word before it, else the word after it', () => {
    expect(block_corrections(para('the cat sat'), 'the cat, sat').map((c) => [c.before, c.after])).toEqual([['cat', 'cat,']]);
    expect(block_corrections(para('cat sat'), 'black cat sat').map((c) => [c.before, c.after])).toEqual([['cat', 'black cat']]);
  });

  it('lead and trail are 18 characters, with "…" where cut', () => {
    const text = 'abcdefghij klmnopqrst wrong uvwxyzabcd efghijklmn';
    const [c] = block_corrections(para(text), text.replace('wrong', 'right'));
    expect(c.lead).toBe('…' + text.slice(text.indexOf('wrong') - 18, text.indexOf('wrong')));
    expect(c.trail).toBe(text.slice(text.indexOf('wrong') + 5, text.indexOf('wrong') + 23) + '…');
  });

  it('a break mark is snapped to the nearest sentence start and shows its first three words', () => {
    const text = 'First sentence here. Second one starts now and goes on.';
    // The mark stands two words late; the break goes to "Second".
    const corrected = 'First sentence here. Second one ¶starts now and goes on.';
    const list = block_corrections(para(text, 10), corrected);
    expect(list.map((c) => [c.kind, c.from - 10, c.before, c.lead, c.trail])).toEqual([
      ['break', text.indexOf('Second'), 'Second one starts', 'First sentence here.', ' now and goes on.…'],
    ]);
  });

  it('a break with no sentence start within 40 characters, or in a list item, gives nothing', () => {
    const text = 'one long run of words without any stop in it at all for a while here ok';
    expect(block_corrections(para(text), text.replace('while', '¶while'))).toEqual([]);
    expect(block_corrections(para('A. B c d', 1, false), 'A. ¶B c d')).toEqual([]);
  });

  it('a break after a word change in the same paragraph is carried back to the right sentence', () => {
    const text = 'আমি ভাত খাই. সে বাড়ি যায়। তারপর ঘুমায়।';
    const corrected = 'আমি ভাত খাই। সে বাড়ি যায়। ¶তারপর ঘুমায়।';
    const list = block_corrections(para(text), corrected);
    expect(list.map((c) => [c.kind, c.before, c.after])).toEqual([['word', 'খাই.', 'খাই।'], ['break', 'তারপর ঘুমায়।', 'তারপর ঘুমায়।']]);
    expect(list[1].from - 1).toBe(text.indexOf('তারপর'));
  });
});

describe('taking corrections', () => {
  it('orders all blocks by position, skips blocks without an answer, and shifts by the taken ones', () => {
    const blocks = [para('a bb c.', 1), para('dd e.', 20)];
    const list = all_corrections(blocks, ['a bbb c.', null]);
    expect(list).toHaveLength(1);
    const two = all_corrections([para('x. y z. w', 1), para('one', 30)], ['xx. ¶y z. w', 'one two']);
    expect(two.map((c) => c.kind)).toEqual(['word', 'break', 'word']);
    two[0].state = 'taken';
    expect(shifted_from(two, 1)).toBe(two[1].from + 1);
    two[1].state = 'taken';
    expect(shifted_from(two, 2)).toBe(two[2].from + 2);
  });

  it('a taken word correction updates the words of an open break that holds it', () => {
    const list = block_corrections(para('Go home. Then sleep well now.'), 'Go home. ¶Then sleeep well now.'.replace('sleeep', 'rest'));
    const word = list.find((c) => c.kind === 'word')!;
    word.state = 'taken';
    follow_word(list, word);
    expect(list.find((c) => c.kind === 'break')!.before).toBe('Then rest well');
  });
});
