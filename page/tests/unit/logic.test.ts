// Page logic in tables: translation lookup, error normalisation, text rules and the save timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fill, localise_digits, lookup, translate, type Tables } from '../../src/lib/i18n';
import { normalise_error } from '../../src/lib/errors';
import { folder_label, format_clock, format_moment, format_size, is_web_address, split_tags, word_count } from '../../src/lib/format';
import { title_parts } from '../../src/lib/audio';
import { CHECKPOINT_DELAY_MS, SAVE_DELAY_MS, SaveTimers } from '../../src/lib/save_timers';

const tables: Tables = {
  en: { 'a.only_en': 'English', 'a.both': 'Both (en)', 'a.models': 'Models: %{percent}%', 'a.two': '%{x} and %{y}' },
  bn: { 'a.both': 'দুটোই', 'a.models': 'মডেল: %{percent}%' },
};

describe('translation lookup', () => {
  it.each([
    ['bn', 'a.both', 'দুটোই'],
    ['bn', 'a.only_en', 'English'],
    ['en', 'a.both', 'Both (en)'],
    ['en', 'a.nowhere', 'a.nowhere'],
  ] as const)('%s %s', (locale, key, want) => {
    expect(lookup(tables, locale, key)).toBe(want);
  });

  it.each([
    ['en', { percent: 42 }, 'Models: 42%'],
    ['bn', { percent: 42 }, 'মডেল: ৪২%'],
    ['en', { percent: 12345 }, 'Models: 12,345%'],
  ] as const)('numbers in the language format: %s %j', (locale, params, want) => {
    expect(translate(tables, locale, 'a.models', params)).toBe(want);
  });

  it('fills in one pass: an inserted value is never scanned again', () => {
    expect(fill('%{x} and %{y}', { x: '%{y}', y: 'Y' }, 'en')).toBe('%{y} and Y');
  });

  it('leaves a placeholder without a parameter, and ignores unused parameters', () => {
    expect(fill('Failed: %{reason}', { path: 'x' }, 'en')).toBe('Failed: %{reason}');
    expect(fill('%{a-b} %{ok}', { 'a-b': 'no', ok: 'yes' }, 'en')).toBe('%{a-b} yes');
  });
});

describe('normalise_error', () => {
  const tr = (k: string) => (k === 'ui.models.name.scan-bn' ? 'Tesseract (Bengali)' : k);
  it.each([
    ['a command error stays', { code: 'err.vault.none', params: {}, message: 'm' }, { code: 'err.vault.none', params: {}, message: 'm' }],
    [
      'a missing model gets its name',
      { code: 'err.scan.model_missing', params: { id: 'scan-bn' }, message: 'm' },
      { code: 'err.scan.model_missing', params: { id: 'scan-bn', name: 'Tesseract (Bengali)' }, message: 'm' },
    ],
    [
      'a missing model without id stays',
      { code: 'err.scan.model_missing', params: { name: 'x' }, message: 'm' },
      { code: 'err.scan.model_missing', params: { name: 'x' }, message: 'm' },
    ],
    ['a rejection text', 'Command Nope not found', { code: 'err.unknown', params: {}, message: 'Command Nope not found' }],
    ['an exception', new Error('boom'), { code: 'err.unknown', params: {}, message: 'boom' }],
    ['an object without a text code', { code: 3 }, { code: 'err.unknown', params: {}, message: '{"code":3}' }],
    ['null', null, { code: 'err.unknown', params: {}, message: 'null' }],
  ])('%s', (_n, value, want) => {
    expect(normalise_error(value, tr)).toEqual(want);
  });
});

describe('text rules', () => {
  it.each([
    [0, 'en', '1 MB'],
    [400_000, 'en', '1 MB'],
    [12_600_000, 'en', '13 MB'],
    [999_999_999, 'en', '1,000 MB'],
    [1_000_000_000, 'en', '1.0 GB'],
    [2_560_000_000, 'en', '2.5 GB'],
    [2_560_000_000, 'bn', '২.৫ GB'],
  ] as const)('size %d in %s', (bytes, locale, want) => {
    expect(format_size(bytes, locale)).toBe(want);
  });

  it.each([
    ['a, b', ['a', 'b']],
    [' a ,, b , a ', ['a', 'b', 'a']],
    ['', []],
    [' , ', []],
    ['বাংলা, নোট', ['বাংলা', 'নোট']],
  ])('tags %j', (text, want) => {
    expect(split_tags(text)).toEqual(want);
  });

  it.each([
    ['one two  three', 3],
    ['a—b–c/d|e', 5],
    ['— / | ...', 0],
    ['আমার সোনার বাংলা।', 3],
    ['2026 is a year', 4],
    ['', 0],
  ])('words in %j', (text, want) => {
    expect(word_count(text)).toBe(want);
  });

  it.each([
    ['https://example.org/a', true],
    ['  http://x  ', true],
    ['https://', false],
    ['ftp://example.org', false],
    ['see https://example.org', false],
    ['https://exa mple.org', false],
  ])('web address %j', (text, want) => {
    expect(is_web_address(text)).toBe(want);
  });

  it.each([
    [0, 'en', '0:00'],
    [65.9, 'en', '1:05'],
    [3600 + 62, 'en', '1:01:02'],
    [65, 'bn', '১:০৫'],
  ] as const)('clock %d in %s', (seconds, locale, want) => {
    expect(format_clock(seconds, locale)).toBe(want);
  });

  // One way of writing a moment in each language, the history's versions and the recordings'
  // titles alike: a 24-hour clock with ".", Bengali digits and no English "AM" in Bengali.
  it.each([
    ['en', false, '5 March 2026, 09.07'],
    ['en', true, '5 March 2026, 21.07.04'],
    ['bn', false, '৫ মার্চ, ২০২৬, ০৯.০৭'],
    ['bn', true, '৫ মার্চ, ২০২৬, ২১.০৭.০৪'],
  ] as const)('a moment in %s, seconds %s', (locale, seconds, want) => {
    const when = new Date(2026, 2, 5, seconds ? 21 : 9, 7, 4);
    expect(format_moment(when, locale, seconds)).toBe(want);
    const title = title_parts(when, locale);
    if (!seconds) expect(`${title.date}, ${title.time}`).toBe(want);
  });

  it.each([
    ['bn', '0.1.34', '০.১.৩৪'],
    ['en', '0.1.34', '0.1.34'],
    ['bn', 'v2-beta', 'v২-beta'],
  ] as const)('digits of a text in %s: %s', (locale, text, want) => {
    expect(localise_digits(text, locale)).toBe(want);
  });

  it('folder labels join the parts, top folders by their label', () => {
    const t = (k: string) => ({ 'ui.folder.notes': 'Notes' })[k] ?? k;
    expect(folder_label('02-notes/Trips/2026', t)).toBe('Notes › Trips › 2026');
    expect(folder_label('Other/02-notes', t)).toBe('Other › 02-notes');
  });
});

describe('save timers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('typing for ten seconds saves once, 800 ms after the last key; the checkpoint follows 20 s later', () => {
    const log: string[] = [];
    const timers = new SaveTimers({
      save: () => {
        log.push('save@' + Date.now());
        timers.saved();
      },
      checkpoint: () => log.push('checkpoint@' + Date.now()),
    });
    const t0 = Date.now();
    for (let ms = 0; ms < 10_000; ms += 100) {
      timers.changed();
      vi.advanceTimersByTime(100);
    }
    const last_key = t0 + 9_900;
    vi.advanceTimersByTime(SAVE_DELAY_MS + CHECKPOINT_DELAY_MS + 5_000);
    expect(log).toEqual([`save@${last_key + SAVE_DELAY_MS}`, `checkpoint@${last_key + SAVE_DELAY_MS + CHECKPOINT_DELAY_MS}`]);
  });

  it('a new save restarts the checkpoint wait; cancelled timers never fire', () => {
    const log: string[] = [];
    const timers = new SaveTimers({ save: () => log.push('save'), checkpoint: () => log.push('checkpoint') });
    timers.saved();
    vi.advanceTimersByTime(CHECKPOINT_DELAY_MS - 1);
    timers.saved();
    vi.advanceTimersByTime(CHECKPOINT_DELAY_MS - 1);
    expect(log).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(log).toEqual(['checkpoint']);
    timers.changed();
    timers.saved();
    timers.cancel_save();
    timers.cancel_checkpoint();
    vi.advanceTimersByTime(CHECKPOINT_DELAY_MS * 2);
    expect(log).toEqual(['checkpoint']);
  });
});
