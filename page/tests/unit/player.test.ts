// The window's one player and its moment of silence: nothing else is given to the player while the
// silence a click started is still playing (the web view's sound pipeline can lock up when a source
// is swapped while the previous one is being opened), however fast the sound to play arrives.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const speak_answer = () => [0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4];
vi.mock('../../src/lib/native', () => ({
  invoke: vi.fn(async (name: string) => {
    if (name === 'voice_info') return { engine: 'local', engine_en: 'local', speaker: 0, speakers: [0], speed: 1, services: [], voices: {} };
    if (name === 'speak') return speak_answer();
    throw { code: 'err.unknown', params: {}, message: name };
  }),
  listen: async () => () => {},
  has_shell: true,
}));

// What the page did to its players, in order.
let log: string[] = [];
let players: FakeAudio[] = [];

class FakeAudio extends EventTarget {
  paused = true;
  ended = false;
  currentTime = 0;
  playbackRate = 1;
  error: { message: string } | null = null;
  onended: (() => void) | null = null;
  onerror: (() => void) | null = null;
  private source = '';
  constructor() {
    super();
    players.push(this);
  }
  get src() {
    return this.source;
  }
  set src(v: string) {
    this.source = v;
    this.paused = true;
    log.push('src ' + (v === silence_url ? 'silence' : 'sound'));
  }
  removeAttribute(name: string) {
    if (name === 'src') this.source = '';
    log.push('remove ' + name);
  }
  play() {
    log.push('play');
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    log.push('pause');
    this.paused = true;
  }
  // The sound it plays reaches its end.
  finish() {
    this.paused = true;
    this.ended = true;
    this.dispatchEvent(new Event('pause'));
    this.dispatchEvent(new Event('ended'));
    this.onended?.();
  }
}

let silence_url = '';
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const block = { getBoundingClientRect: () => ({ top: 100, bottom: 200 }) } as unknown as Element;
const sentence = (text: string) => ({ text, range: {} as Range, block });

beforeEach(() => {
  log = [];
  players = [];
  vi.stubGlobal('Audio', FakeAudio);
  vi.stubGlobal('window', { innerHeight: 800 });
  const create = URL.createObjectURL.bind(URL);
  let first = true;
  vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
    const u = create(b as Blob);
    if (first) silence_url = u;
    first = false;
    return u;
  });
  vi.resetModules();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('the player and its moment of silence', () => {
  it('a reading waits for the silence to end before its first sound, then reads on', async () => {
    const r = await import('../../src/lib/reader.svelte');
    r.ready_player();
    const reading = r.read([sentence('One.'), sentence('Two.')]);
    await reading;
    await settle();
    // The sounds have arrived; the player still has only its silence.
    expect(log).toEqual(['src silence', 'play']);
    expect(players).toHaveLength(1);
    players[0].finish();
    await settle();
    expect(log.slice(2)).toEqual(['src sound', 'play']);
    players[0].finish();
    await settle();
    expect(log.slice(4)).toEqual(['src sound', 'play']);
    players[0].finish();
    await settle();
    expect(r.reader.state).toBe('idle');
  });

  it('a voice trial waits for the silence too, and a later stop keeps it from playing', async () => {
    const r = await import('../../src/lib/reader.svelte');
    r.ready_player();
    const trial = r.play_trial(speak_answer());
    await settle();
    expect(log).toEqual(['src silence', 'play']);
    players[0].finish();
    await trial;
    expect(log.slice(2)).toEqual(['src sound', 'play']);

    log = [];
    players[0].finish();
    r.ready_player();
    const stopped = r.play_trial(speak_answer());
    r.stop();
    players[0].finish();
    await stopped;
    expect(log).toEqual(['src silence', 'play']);
  });

  it('a silence that never ends holds the player back only for a while', async () => {
    vi.useFakeTimers();
    const r = await import('../../src/lib/reader.svelte');
    r.ready_player();
    void r.read([sentence('One.')]);
    await vi.advanceTimersByTimeAsync(r.SILENCE_WAIT_MS - 100);
    expect(log).toEqual(['src silence', 'play']);
    await vi.advanceTimersByTimeAsync(200);
    expect(log).toEqual(['src silence', 'play', 'src sound', 'play']);
  });
});
