// Reading aloud and the media panels' number rules, in tables.
import { describe, expect, it } from 'vitest';
import { audio_pieces, sent_text, sentence_at, sound_bytes, sound_type, split_sentences } from '../../src/lib/reading';
import { locate_change, meter_percent, minute_count, moved, page_to_show, parse_target, target_percent } from '../../src/lib/media';
import { format_clock } from '../../src/lib/format';

describe('sentence splitting', () => {
  it.each([
    ['a danda ends, the closing quote stays', 'সে বলল, "আমি যাব।" তারপর গেল।', ['সে বলল, "আমি যাব।"', 'তারপর গেল।']],
    ['a Latin letter before "." ends, even an abbreviation', 'Dr. Rahman came. He sat.', ['Dr.', 'Rahman came.', 'He sat.']],
    ['a "." after a Bengali letter does not end', 'ডা. রহমান এলেন। বসলেন।', ['ডা. রহমান এলেন।', 'বসলেন।']],
    ['a "." inside a number does not end', 'It costs 3.50 now. Yes', ['It costs 3.50 now.', 'Yes']],
    ['a line break ends', 'first line\nsecond line', ['first line', 'second line']],
    ['"?", "!" and "॥" end', 'কেন? আহা! শেষ॥ আর', ['কেন?', 'আহা!', 'শেষ॥', 'আর']],
    ['several closing marks', "He said (\"go!\") Then", ['He said ("go!")', 'Then']],
    ['sentences without a letter or digit are dropped', '— । ... ok', ['ok']],
    ['white space is trimmed', '   spaced out.   ', ['spaced out.']],
    ['the last character ends', 'no mark at the end', ['no mark at the end']],
    ['an empty text has none', '', []],
  ])('%s', (_name, text, want) => {
    expect(split_sentences(text).map((s) => s.text)).toEqual(want);
  });

  it('offsets point back into the text', () => {
    const text = '  এক। দুই।\nতিন';
    for (const s of split_sentences(text)) expect(text.slice(s.start, s.end)).toBe(s.text);
  });

  it.each([
    [0, 0],
    [4, 0],
    [5, 1],
    [7, 1], // inside the second sentence
    [13, 1], // right at its end
    [14, 2],
    [99, 3],
  ])('a caret at %i starts at sentence %i', (caret, want) => {
    expect(sentence_at(split_sentences('One. Two two. Four.'), caret)).toBe(want);
  });
});

describe('saving a note as audio', () => {
  it('pauses: 0.3 s inside a block, 0.8 s between blocks, 0.5 s after the last', () => {
    const got = audio_pieces([
      { text: 'a', block: 0 },
      { text: 'b', block: 0 },
      { text: 'c', block: 1 },
      { text: 'd', block: 2 },
    ]);
    expect(got.map((p) => p.pause)).toEqual([0.3, 0.8, 0.8, 0.5]);
    expect(got.map((p) => p.text)).toEqual(['a', 'b', 'c', 'd']);
  });

  it.each([
    ['all local', { engine: 'local', engine_en: null }, ['বাংলা।', 'English.'], [], 0],
    ['a Bengali service counts only Bengali sentences', { engine: 'google', engine_en: 'local' }, ['বাংলা।', 'English.'], ['google'], 6],
    ['no English engine means the Bengali one', { engine: 'openai', engine_en: null }, ['ab.', 'বা।'], ['openai'], 6],
    ['two services, a mixed sentence counted once', { engine: 'google', engine_en: 'openai' }, ['বা x।'], ['google', 'openai'], 5],
    ['digits alone go nowhere', { engine: 'google', engine_en: 'openai' }, ['১২৩ 456'], ['google'], 7],
  ])('%s', (_name, engines, texts, services, count) => {
    expect(sent_text(texts, engines)).toEqual({ services, count });
  });
});

describe('sound answers', () => {
  const riff = [0x52, 0x49, 0x46, 0x46, 1, 2];
  it.each([
    ['an array of byte values, WAV', riff, 'audio/wav', 6],
    ['an ArrayBuffer, WAV', new Uint8Array(riff).buffer, 'audio/wav', 6],
    ['MP3 bytes', [0xff, 0xfb, 0x90, 0x00], 'audio/mpeg', 4],
    ['too short for RIFF', [0x52, 0x49], 'audio/mpeg', 2],
  ])('%s', (_name, answer, type, size) => {
    const b = sound_bytes(answer);
    expect(b.length).toBe(size);
    expect(sound_type(b)).toBe(type);
  });
});

describe('meters, clocks and minutes', () => {
  it.each([
    [0, 500, 0],
    [0.05, 500, 25],
    [0.3, 500, 100],
    [0.2, 250, 50],
    [0.5, 250, 100],
    [-1, 250, 0],
  ] as const)('level %f × %i is %i %', (level, scale, want) => {
    expect(meter_percent(level, scale)).toBe(want);
  });

  it.each([
    [0, 1],
    [29, 1],
    [60, 1],
    [61, 2],
    [3600, 60],
  ])('%i seconds are announced as %i minutes', (seconds, want) => {
    expect(minute_count(seconds)).toBe(want);
  });

  it.each([
    [5, 'en', '0:05'],
    [65, 'en', '1:05'],
    [3600, 'en', '1:00:00'],
    [3725, 'en', '1:02:05'],
    [3725, 'bn', '১:০২:০৫'],
    [605, 'bn', '১০:০৫'],
  ] as const)('%i s in %s is %s', (seconds, locale, want) => {
    expect(format_clock(seconds, locale)).toBe(want);
  });
});

describe('the book target field', () => {
  it.each([
    ['5000', 5000],
    ['৫০০০', 5000],
    ['5,000 words', 5000],
    ['১২3', 123],
    ['0', null],
    ['000', null],
    ['', null],
    ['none', null],
    ['4294967295', 4294967295],
  ])('"%s" is %s', (text, want) => {
    expect(parse_target(text)).toEqual({ ok: true, target: want });
  });

  it.each(['4294967296', '99999999999999999999', '৪২৯৪৯৬৭২৯৬'])('"%s" is refused in the field', (text) => {
    expect(parse_target(text)).toEqual({ ok: false });
  });

  it.each([
    [250, 1000, 25],
    [1, 3, 33],
    [5000, 1000, 100],
  ])('%i words of %i are %i %', (words, target, want) => {
    expect(target_percent(words, target)).toBe(want);
  });

  it.each([
    [0, 1, ['b', 'a', 'c']],
    [2, -1, ['a', 'c', 'b']],
    [0, -1, ['a', 'b', 'c']],
    [2, 1, ['a', 'b', 'c']],
  ])('moving item %i by %i', (i, delta, want) => {
    expect(moved(['a', 'b', 'c'], i, delta)).toEqual(want);
  });
});

describe('locating a change in the edited text', () => {
  const pad = (n: number) => 'x'.repeat(n);
  it.each([
    ['still in place', 'one two three', { start: 4, before: 'two' }, 0, 4],
    ['shifted by earlier taken changes', 'one 2 two three', { start: 4, before: 'two' }, 2, 6],
    ['moved a little: nearest occurrence', 'one xx two three', { start: 4, before: 'two' }, 0, 7],
    ['nearest of the first from 40 before and the last up to 40 after', 'two ' + pad(30) + 'two' + pad(5) + 'two', { start: 38, before: 'two' }, 0, 42],
    ['found only far away but within 200', pad(150) + 'two', { start: 0, before: 'two' }, 0, 150],
    ['beyond 200 characters is not located', pad(250) + 'two', { start: 0, before: 'two' }, 0, null],
    ['edited away', 'one three', { start: 4, before: 'two' }, 0, null],
    ['an empty before at its place', 'abc', { start: 3, before: '' }, 0, 3],
    ['an empty before past the text', 'abc', { start: 4, before: '' }, 0, null],
  ])('%s', (_name, text, change, shift, want) => {
    expect(locate_change(text, change, shift)).toBe(want);
  });

  it.each([
    [0, 3, 0],
    [5, 3, 2],
    [1, 0, 0],
  ])('opening at page %i of %i shows page %i', (wanted, pages, want) => {
    expect(page_to_show(wanted, pages)).toBe(want);
  });
});
