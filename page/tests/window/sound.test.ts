// Sound in the real window: the recording player reaches a playable state through the asset
// address and plays; reading aloud with the local voice and with an online voice, and the online
// voice's trial in the settings, play after a real click although the service's activity events
// reach the page meanwhile.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { messages, wait_for } from '../e2e/harness';
import { LIMIT, start_world, type World } from './window';
import { VOICE_KEY, voice_fake, type VoiceFake } from './voices';

const VOICES = process.env.ZARNI_VOICE ?? '';
const tables = messages();
const en = (key: string) => tables.en[key] ?? key;

// Every play() of the page with its outcome and how far its sound went, and every error notice.
const WATCH = `(() => {
  if (window.__plays) return true;
  window.__plays = [];
  window.__errors = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    const el = this;
    const entry = { outcome: 'pending', time: 0, duration: 0 };
    window.__plays.push(entry);
    // The window's one player plays many sounds: an entry follows only its own.
    const src = el.src;
    const seen = () => {
      if (el.src !== src) return;
      entry.time = Math.max(entry.time, el.currentTime || 0);
      if (Number.isFinite(el.duration)) entry.duration = el.duration;
    };
    el.addEventListener('timeupdate', seen);
    el.addEventListener('ended', seen);
    const p = play.call(this);
    p.then(() => { entry.outcome = 'played'; }, (e) => { entry.outcome = e.name + ': ' + e.message; });
    return p;
  };
  // Every state the reading bar leaves, however briefly it was in it.
  window.__left = [];
  const told = new WeakSet();
  new MutationObserver((records) => {
    for (const r of records) if (r.type === 'attributes' && r.attributeName === 'data-reading') window.__left.push(r.oldValue);
    for (const n of document.querySelectorAll('.notices .notice.error')) {
      if (told.has(n)) continue;
      told.add(n);
      window.__errors.push(n.getAttribute('data-key') + ' ' + n.textContent);
    }
  }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ['data-reading'] });
  return true;
})()`;

interface Play { outcome: string; time: number; duration: number }
const plays = (w: World) => w.main.eval<Play[]>('window.__plays');
const errors = (w: World) => w.main.eval<string[]>('window.__errors');
// The plays of sounds longer than the player's moment of silence.
const sounds = async (w: World) => (await plays(w)).filter((p) => p.duration > 0.5);

function tone(file: string, seconds: number) {
  const wav = file.replace(/\.\w+$/, '.tone.wav');
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', String(seconds), 'sine', '440', 'gain', '-12']);
  if (file.endsWith('.mp3')) {
    execFileSync('lame', ['--quiet', '--noreplaygain', '-m', 'm', wav, file]);
    rmSync(wav);
  } else execFileSync('mv', [wav, file]);
}

const recording = (sound: string, seconds: number) =>
  JSON.stringify({
    marks: [{ at: 12, kind: 'important' }],
    title: 'Class of ' + sound,
    sound,
    seconds,
    done: seconds,
    language: 'en',
    engine: 'local',
    pieces: [{ start: 0, end: seconds, text: 'The whole class.' }],
    finished: true,
    note: null,
  });

let world: World;
let fake: VoiceFake;
let sound_dir: string;

beforeAll(async () => {
  sound_dir = mkdtempSync(join(tmpdir(), 'zarni-window-sound-'));
  const speech = join(sound_dir, 'speech.mp3');
  tone(speech, 3);
  fake = await voice_fake(speech);
  world = await start_world({
    files: {
      '02-notes/Read me.md': 'Hello there. Good day to you.\n',
      'attachments/recordings/rec-mp3/recording.json': recording('sound.mp3', 48),
      'attachments/recordings/rec-wav/recording.json': recording('sound.wav', 36),
    },
    env: { ZARNI_VOICE: VOICES, ZARNI_TEST_ELEVENLABS_BASE: fake.base },
  });
  tone(join(world.vault, 'attachments/recordings/rec-mp3/sound.mp3'), 48);
  tone(join(world.vault, 'attachments/recordings/rec-wav/sound.wav'), 36);
  await world.invoke('set_dictation_key', { service: 'elevenlabs', key: VOICE_KEY });
  await world.main.eval(WATCH);
});

afterAll(async () => {
  await world?.stop();
  await fake?.stop();
  if (sound_dir) rmSync(sound_dir, { recursive: true, force: true });
});

describe('the recording player', () => {
  it.each([
    ['an MP3 recording', 'rec-mp3', 48],
    ['a WAV recording', 'rec-wav', 36],
  ])('%s loads through the asset address with its duration and plays from a mark', async (_name, id, seconds) => {
    const w = world;
    if (!(await w.main.eval('!!document.querySelector(".audio-panel")')))
      await w.main.eval(`[...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === ${JSON.stringify(en('ui.header.audio'))}).click()`);
    await w.main.until(`document.querySelector('.audio-panel .recording-list') !== null`, 'the recordings list');
    await w.main.eval(`[...document.querySelectorAll('.recording-list button.link')].find((b) => b.textContent.includes(${JSON.stringify(id === 'rec-mp3' ? 'sound.mp3' : 'sound.wav')})).click()`);
    await w.main.until(`document.querySelector('.audio-panel audio') !== null`, 'the player');
    // Playable: metadata read (the duration shown), no media error.
    await w.main.until(
      `(() => { const a = document.querySelector('.audio-panel audio'); return a.error !== null || (a.readyState >= 1 && a.duration > 0); })()`,
      'the player to load or fail',
    );
    const state = await w.main.eval<{ error: number | null; duration: number; ready: number }>(
      `(() => { const a = document.querySelector('.audio-panel audio'); return { error: a.error && a.error.code, duration: a.duration, ready: a.readyState }; })()`,
    );
    expect(state.error).toBeNull();
    expect(state.duration).toBeGreaterThan(seconds - 1);
    expect(state.duration).toBeLessThan(seconds + 1);

    // The mark at 0:12 plays from 0:07; the time goes on from there.
    await w.click(w.main, '.audio-panel audio + p > button');
    await w.main.until(`document.querySelector('.audio-panel audio').currentTime > 7.5`, 'the player to play on from the mark', LIMIT);
    const played = await w.main.eval<{ paused: boolean; error: number | null }>(
      `(() => { const a = document.querySelector('.audio-panel audio'); a.pause(); return { paused: a.paused, error: a.error && a.error.code }; })()`,
    );
    expect(played.error).toBeNull();
    // Back to the list for the next case.
    await w.main.eval(`document.querySelector('.audio-head button').click()`);
    await w.main.until(`document.querySelector('.audio-panel audio') === null`, 'the list again');
  });
});

async function open_note(w: World, title: string) {
  if (await w.main.eval('!!document.querySelector(".audio-panel")'))
    await w.main.eval(`[...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === ${JSON.stringify(en('ui.header.audio'))}).click()`);
  await w.main.eval(`[...document.querySelectorAll('.tree button.note')].find((b) => b.textContent.includes(${JSON.stringify(title)})).click()`);
  await w.main.until(`document.querySelector('.reading-bar [data-cmd="read"]') !== null && document.querySelector('.note-text .tiptap p') !== null`, 'the note and its reading bar');
}

async function read_aloud(w: World) {
  await w.main.eval('window.__plays.length = 0; window.__errors.length = 0; window.__left.length = 0');
  await w.click(w.main, '.reading-bar [data-cmd="read"]');
  // A short reading may be over before it is seen: the states the bar left tell that it ran.
  await w.main.until(
    `window.__left.some((v) => v !== 'idle') && document.querySelector('.reading-bar').dataset.reading === 'idle'`,
    'the reading to run and end',
  );
}

describe('reading aloud after a real click', () => {
  it('with the local voice reads both sentences', async () => {
    const w = world;
    await open_note(w, 'Read me');
    await read_aloud(w);
    expect(await errors(w)).toEqual([]);
    const all = await plays(w);
    expect(all.filter((p) => /NotAllowed/.test(p.outcome))).toEqual([]);
    // The moment of silence, then one sound per sentence, each played.
    expect(all.filter((p) => p.outcome === 'played').length).toBeGreaterThanOrEqual(2);
  });
});

describe("the online voice's trial in the settings", () => {
  async function voice_tab(w: World) {
    await w.main.eval(`document.querySelector('[data-tab="voice"]') || document.querySelector('[data-cmd="settings"]').click()`);
    await w.main.until(`document.querySelector('[data-tab="voice"]') !== null`, 'the settings');
    await w.main.eval(`document.querySelector('[data-tab="voice"]').click()`);
    await w.main.until(`document.querySelector('select[data-engine="en"]') !== null`, 'the voice tab');
    // English read by the online service: chosen as the user does.
    await w.main.eval(`(() => {
      const s = document.querySelector('select[data-engine="en"]');
      if (s.value !== 'elevenlabs') { s.value = 'elevenlabs'; s.dispatchEvent(new Event('change', { bubbles: true })); }
    })()`);
    await w.main.until(`document.querySelector('.voice-service[data-service="elevenlabs"] select[data-voice="elevenlabs-en"]') !== null`, 'the voice list');
  }
  const listen = '.voice-service[data-service="elevenlabs"] .voice-choice > button';

  it('plays the sample after a real click on Listen', async () => {
    const w = world;
    await voice_tab(w);
    await w.main.eval('window.__plays.length = 0; window.__errors.length = 0');
    const asked = fake.speech.length;
    await w.click(w.main, listen);
    await wait_for(async () => (await sounds(w)).some((p) => p.time > 1), 'the sample to play', LIMIT).catch(async (e) => {
      throw new Error(`${e.message}: plays ${JSON.stringify(await plays(w))}, errors ${JSON.stringify(await errors(w))}, unknown ${fake.unknown}, speech ${JSON.stringify(fake.speech)}`);
    });
    expect(fake.speech.slice(asked)).toEqual([{ voice: expect.any(String), text: 'This is how this voice sounds when it reads a note.' }]);
    expect((await plays(w)).filter((p) => /NotAllowed/.test(p.outcome))).toEqual([]);
    expect(await errors(w)).toEqual([]);
  });

  it('tells when the sample it was sent cannot be played', async () => {
    const w = world;
    await w.main.eval('window.__plays.length = 0; window.__errors.length = 0');
    fake.broken = true;
    try {
      await w.click(w.main, listen);
      await w.main.until(`window.__errors.length > 0`, 'the failure to be told', LIMIT);
    } finally {
      fake.broken = false;
    }
    const told = await errors(w);
    expect(told).toHaveLength(1);
    expect(told[0]).toMatch(/^err\.voice\.failed /);
    // The player is whole again: the next trial plays.
    await w.main.eval('window.__plays.length = 0; window.__errors.length = 0');
    await w.main.eval(`document.querySelectorAll('.notices .notice.error button').forEach((b) => b.click())`);
    await w.click(w.main, listen);
    await wait_for(async () => (await sounds(w)).some((p) => p.time > 1), 'the next sample to play', LIMIT);
    expect(await errors(w)).toEqual([]);
  });
});

describe('reading aloud with an online voice after a real click', () => {
  it('plays the sounds the service sent, while its activity events arrive', async () => {
    const w = world;
    // English goes to the service since the trials above; the settings close.
    await w.main.eval(`document.querySelector('[data-cmd="settings"]').click()`);
    await w.main.until(`document.querySelector('[data-tab="voice"]') === null`, 'the settings to close');
    await open_note(w, 'Read me');
    const asked = fake.speech.length;
    await read_aloud(w);
    expect(fake.speech.slice(asked).map((s) => s.text)).toEqual(['Hello there.', 'Good day to you.']);
    expect(await errors(w)).toEqual([]);
    const heard = await sounds(w);
    expect(heard.map((p) => p.outcome)).toEqual(['played', 'played']);
    // Each sound played to its end (3 s of tone).
    for (const p of heard) expect(p.time).toBeGreaterThan(2.5);
  });
});
