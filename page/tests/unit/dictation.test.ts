// The dictation button's events and status line in tables.
import { describe, expect, it } from 'vitest';
import { dictation_line, fresh_dictation, on_dictation_event, phrase_at_caret, question_with, text_with_phrase, type DictationState } from '../../src/lib/dictation';

const err = (code: string, params: Record<string, string> = {}) => ({ code, params, message: code });
const state = (over: Partial<DictationState>): DictationState => ({ ...fresh_dictation(), ...over });

describe('dictation events', () => {
  it('ignores every event while idle', () => {
    const s = fresh_dictation();
    expect(on_dictation_event(s, { kind: 'phrase', text: 'x' })).toBeNull();
    on_dictation_event(s, { kind: 'silent' });
    expect(s).toEqual(fresh_dictation());
  });

  it('passes phrases on, keeps level, count, silence and errors, and stops', () => {
    const s = state({ phase: 'listening' });
    expect(on_dictation_event(s, { kind: 'phrase', text: 'আমি' })).toBe('আমি');
    on_dictation_event(s, { kind: 'level', level: 0.1, speaking: true });
    on_dictation_event(s, { kind: 'pending', count: 2 });
    expect([s.level, s.speaking, s.pending]).toEqual([0.1, true, 2]);
    on_dictation_event(s, { kind: 'stopped', idle: true });
    expect([s.phase, s.message]).toEqual(['idle', 'ui.dictation.idle_stop']);
  });

  // The silence notice says the microphone gives nothing: it goes once sound or a phrase comes, and
  // stays while the level stays at zero.
  it.each([
    ['a zero level keeps it', { kind: 'level', level: 0, speaking: false }, true],
    ['sound clears it', { kind: 'level', level: 0.02, speaking: false }, false],
    ['speech clears it', { kind: 'level', level: 0, speaking: true }, false],
    ['a written phrase clears it', { kind: 'phrase', text: 'আমি' }, false],
    ['a count of phrases keeps it', { kind: 'pending', count: 1 }, true],
  ] as const)('the silence notice: %s', (_, event, silent) => {
    const s = state({ phase: 'listening' });
    on_dictation_event(s, { kind: 'silent' });
    on_dictation_event(s, event);
    expect(s.silent).toBe(silent);
    const line = dictation_line(s, false, () => true);
    expect(line.kind === 'text' && line.key === 'ui.dictation.silent').toBe(silent);
  });
});

describe('the dictation status line', () => {
  const none = () => false;
  it.each([
    ['silence wins over everything', state({ phase: 'listening', silent: true, error: err('err.x') }), { kind: 'text', key: 'ui.dictation.silent' }],
    ['a missing model shows its widget', state({ error: err('err.dictation.model_missing', { id: 'dictation-bn' }) }), { kind: 'model', id: 'dictation-bn' }],
    ['a key error offers the settings', state({ error: err('err.ai.no_key') }), { kind: 'error', error: err('err.ai.no_key'), settings: true }],
    ['another error does not', state({ error: err('err.dictation.failed') }), { kind: 'error', error: err('err.dictation.failed'), settings: false }],
    ['starting', state({ phase: 'starting' }), { kind: 'text', key: 'ui.dictation.starting' }],
    ['finishing', state({ phase: 'finishing' }), { kind: 'text', key: 'ui.dictation.writing' }],
    ['phrases pending and no speech', state({ phase: 'listening', pending: 1 }), { kind: 'text', key: 'ui.dictation.writing' }],
    ['hearing speech', state({ phase: 'listening', pending: 1, speaking: true }), { kind: 'text', key: 'ui.dictation.hearing' }],
    ['listening', state({ phase: 'listening' }), { kind: 'text', key: 'ui.dictation.listening' }],
    ['the closing message', state({ message: 'ui.dictation.idle_stop' }), { kind: 'text', key: 'ui.dictation.idle_stop' }],
    ['nothing', state({}), { kind: 'none' }],
  ])('%s', (_name, s, want) => {
    expect(dictation_line(s, true, none)).toEqual(want);
  });

  it('a missing model error clears once the model is installed', () => {
    const s = state({ error: err('err.dictation.model_missing', { id: 'dictation-bn' }) });
    expect(dictation_line(s, true, () => true)).toEqual({ kind: 'none' });
  });
});

describe('where a dictated phrase goes', () => {
  it.each([
    ['at the start of a block', '', ' hello ', 'hello'],
    ['after a word', 'I said', 'hello', ' hello'],
    ['after a blank', 'I said ', 'hello', 'hello'],
    ['after a danda', 'আমি এলাম।', 'তুমি', ' তুমি'],
    ['after a line break', 'line\n', 'next', 'next'],
    ['a phrase of blanks only', 'text', '  ', ''],
  ])('in the note: %s', (_name, before, phrase, want) => {
    expect(phrase_at_caret(before, phrase)).toBe(want);
  });

  it.each([
    ['an empty question', '', 'what is new', 'what is new'],
    ['a question of blanks', '  ', 'what is new', 'what is new'],
    ['after a word', 'tell me', 'more', 'tell me more'],
    ['after a trailing blank', 'tell me ', 'more', 'tell me more'],
    ['nothing heard', 'tell me', ' ', 'tell me'],
  ])('in the question: %s', (_name, question, phrase, want) => {
    expect(question_with(question, phrase)).toBe(want);
  });

  // The capture window's text area: [text, selection start, end, phrase] → text with the caret at |.
  it.each([
    ['into an empty field', '', 0, 0, 'hello', 'hello|'],
    ['at the end after a word', 'I said', 6, 6, 'hello', 'I said hello|'],
    ['in the middle, before the rest', 'one three', 3, 3, 'two', 'one two| three'],
    ['over a selection', 'one XX three', 4, 6, 'two', 'one two| three'],
    ['after a line break', 'first\n', 6, 6, 'next', 'first\nnext|'],
    ['nothing heard keeps the selection', 'keep this', 0, 4, ' ', 'keep| this'],
    ['a selection past the end', 'abc', 2, 99, 'x', 'ab x|'],
  ])('in the capture field: %s', (_name, text, start, end, phrase, want) => {
    const got = text_with_phrase(text, start, end, phrase);
    expect(got.text.slice(0, got.caret) + '|' + got.text.slice(got.caret)).toBe(want);
  });
});
