// The audio panel's rules in tables.
import { describe, expect, it } from 'vitest';
import {
  action_line, agenda_choices, bring_block, chosen_step, engine_line, entry_piece, mark_start, minutes_note, piece_at, state_line, stored_input, title_parts, without_entry,
  type Chosen, type DictationPlan, type Minutes,
} from '../../src/lib/audio';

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
  it.each([
    ['local Bengali', info(['bn'], null), { key: 'ui.audio.engine_local' }],
    ['both local models', info(['bn', 'en'], null), { key: 'ui.audio.engine_local_mixed' }],
    ['the service alone', info([], 'elevenlabs'), { key: 'ui.audio.engine_service', service: 'ElevenLabs' }],
    ['local first, the service for the rest', info(['bn'], 'elevenlabs'), { key: 'ui.audio.engine_split', service: 'ElevenLabs' }],
  ])('the line above the bring button: %s', (_name, i, want) => {
    expect(engine_line(i)).toEqual(want);
  });
  it.each([
    ['everything there', info(['bn'], 'elevenlabs'), all, null],
    ['no key for the service', info(['bn'], 'elevenlabs', false), all, { kind: 'no_key', service: 'ElevenLabs' }],
    ['the English model missing', info(['bn', 'en'], null), (id: string) => id === 'dictation-bn', { kind: 'models', ids: ['dictation-en'] }],
  ])('what keeps a file from being brought: %s', (_name, i, installed, want) => {
    expect(bring_block(i, installed)).toEqual(want);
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

describe('the minutes of a recording', () => {
  const minutes = (): Minutes => ({
    summary: 'S',
    agenda: [{ item: 'Budget', text: 'agreed', piece: 0 }],
    points: [{ text: 'p1', piece: null }, { text: 'p2', piece: 1 }, { text: 'p3', piece: 7 }],
    decisions: [],
    actions: [{ text: 'Write it', who: 'Rina', when: '', piece: null }],
    questions: [{ text: 'q', piece: null }],
  });

  it('removing one entry keeps the rest in order and leaves the shown minutes alone', () => {
    const m = minutes();
    const out = without_entry(m, 'points', 1);
    expect(out.points.map((p) => p.text)).toEqual(['p1', 'p3']);
    expect(out).toMatchObject({ summary: 'S', agenda: m.agenda, actions: m.actions, questions: m.questions });
    expect(m.points).toHaveLength(3);
    expect(without_entry(m, 'questions', 0).questions).toEqual([]);
  });

  it.each([
    [{ text: 'Write it', who: 'Rina', when: 'Friday', piece: null }, 'Write it — Rina, Friday'],
    [{ text: 'Write it', who: '', when: 'Friday', piece: null }, 'Write it — Friday'],
    [{ text: 'Write it', who: ' ', when: '', piece: null }, 'Write it'],
  ])('an action reads %j', (a, want) => {
    expect(action_line(a)).toBe(want);
  });

  it.each([
    [0, 3, 0],
    [2, 3, 2],
    [3, 3, null],
    [null, 3, null],
    [1.5, 3, null],
  ])('piece %s of %s recorded pieces shows as %s', (piece, pieces, want) => {
    expect(entry_piece(piece, pieces)).toBe(want);
  });

  it.each([
    ['AI off', { enabled: false, provider: 'local' }, { key: 'ui.audio.minutes_off', params: {} }],
    ['local', { enabled: true, provider: 'local' }, { key: 'ui.audio.minutes_local', params: { minutes: 4 } }],
    ['Claude', { enabled: true, provider: 'claude' }, { key: 'ui.audio.minutes_sent', params: { service: 'Claude' } }],
    ['OpenAI', { enabled: true, provider: 'openai' }, { key: 'ui.audio.minutes_sent', params: { service: 'OpenAI' } }],
  ])('before there are minutes, with %s', (_name, ai, want) => {
    expect(minutes_note(ai, 4)).toEqual(want);
  });

  it('the agenda choice lists every note of the tree by title', () => {
    const tree = [
      { name: '00-inbox', path: '00-inbox', kind: 'folder', children: [{ name: 'Plan.md', path: '00-inbox/Plan.md', kind: 'note', children: [] }] },
      { name: 'Top.md', path: 'Top.md', kind: 'note', children: [] },
    ];
    expect(agenda_choices(tree)).toEqual([{ path: '00-inbox/Plan.md', title: 'Plan' }, { path: 'Top.md', title: 'Top' }]);
  });
});
