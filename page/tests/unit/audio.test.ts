// The audio panel's rules in tables.
import { describe, expect, it } from 'vitest';
import { chosen_step, mark_start, piece_at, state_line, stored_input, title_parts, type Chosen, type DictationPlan } from '../../src/lib/audio';

describe('the recording input choice', () => {
  it.each([
    [null, 'mic'],
    ['system', 'system'],
    ['both', 'both'],
    ['speaker', 'mic'],
  ])('kept %s reads as %s', (kept, want) => {
    expect(stored_input({ getItem: () => kept })).toBe(want);
  });
});

describe('the title of a new recording', () => {
  it.each([
    ['en', { date: '5 March 2026', time: '09.07' }],
    ['bn', { date: '৫ মার্চ, ২০২৬', time: '০৯.০৭' }],
  ] as const)('%s', (locale, want) => {
    const got = title_parts(new Date(2026, 2, 5, 9, 7), locale);
    expect(got.time).toBe(want.time);
    expect(got.date.replace(/,/g, '')).toBe(want.date.replace(/,/g, ''));
  });
});

describe('a recording in the list', () => {
  it.each([
    ['live', { live: true, done: 0, seconds: 10, pieces: 0 }, 'ui.audio.live_on'],
    ['writing', { writing: true, done: 5, seconds: 10, pieces: 1 }, 'ui.audio.writing'],
    ['finished', { finished: true, done: 10, seconds: 10, pieces: 3 }, 'ui.audio.summary'],
    ['nothing done', { done: 0, seconds: 10, pieces: 0 }, 'ui.audio.unwritten'],
    ['stopped part way', { done: 4, seconds: 10, pieces: 1 }, 'ui.audio.stopped'],
  ])('%s', (_name, r, key) => {
    expect(state_line(r).key).toBe(key);
  });
});

describe('a chosen recording', () => {
  const chosen = (over: Partial<Chosen> = {}): Chosen => ({ id: 'r1', path: '/x.wav', title: 'Class', seconds: 20, service: null, partly: false, ...over });
  const info = (local: string[], service: string | null, has_key = true): DictationPlan => ({
    language: 'bn',
    plan: { local, service },
    services: [{ id: 'elevenlabs', name: 'ElevenLabs', has_key }],
  });
  const all = () => true;
  it.each([
    ['no dictation information: later', chosen(), null, all, { kind: 'later' }],
    ['a local model missing: later', chosen(), info(['bn'], null), () => false, { kind: 'later' }],
    ['the service has no key: later', chosen({ service: 'elevenlabs' }), info([], 'elevenlabs', false), all, { kind: 'later' }],
    ['a short recording sent: asks for one minute', chosen({ service: 'elevenlabs' }), info([], 'elevenlabs'), all,
      { kind: 'ask', key: 'ui.audio.ask', title: 'Class', minutes: 1, service: 'ElevenLabs' }],
    ['partly sent', chosen({ service: 'elevenlabs', partly: true, seconds: 125 }), info(['en'], 'elevenlabs'), all,
      { kind: 'ask', key: 'ui.audio.ask_partly', title: 'Class', minutes: 3, service: 'ElevenLabs' }],
    ['all local: starts', chosen(), info(['bn'], null), all, { kind: 'start' }],
  ])('%s', (_name, c, i, installed, want) => {
    expect(chosen_step(c, i, installed)).toEqual(want);
  });
});

describe('the player', () => {
  const pieces = [{ start: 0, end: 10 }, { start: 10, end: 25 }];
  it.each([
    [0, 0],
    [9.9, 0],
    [10, 1],
    [25, -1],
  ])('at %f s plays piece %i', (time, want) => {
    expect(piece_at(pieces, time)).toBe(want);
  });
  it.each([
    [3, 0],
    [12, 7],
  ])('a mark at %i s plays from %i s', (at, want) => {
    expect(mark_start(at)).toBe(want);
  });
});
