// The window's one reading-aloud engine: the sentences of an element (blocks are the innermost
// paragraphs, headings, code blocks and table cells; text inside buttons is left out), read one at a
// time with `speak`, the next one fetched ahead, the current one highlighted. A generation counter
// makes every late answer of a stopped or restarted reading harmless; stop frees every fetched sound.
// Every sound of the engine (the sentences and the voice trials of the settings) plays through one
// player that the click asking for sound has started (`ready_player`).
import { invoke } from './native';
import { error_of, notify } from './state.svelte';
import { sound_bytes, sound_type, split_sentences } from './reading';
import { last_call } from './last_call';

export interface VoiceInfo {
  engine: string;
  engine_en: string;
  speaker: number;
  speakers: number[];
  speed: number;
  services: { id: string; name: string; has_key: boolean }[];
  voices: Record<string, string>;
}

export interface Sentence {
  text: string;
  range: Range;
  block: Element;
}

export const reader = $state({
  state: 'idle' as 'idle' | 'loading' | 'playing' | 'paused',
  index: 0,
  count: 0,
  info: null as VoiceInfo | null,
});

// Every call that answers the reading-aloud information (the settings' voice tab, the speed) goes
// through this, so that only the answer to the latest one replaces `reader.info`.
export const voice_calls = last_call();
export const voice_call = (call: () => Promise<VoiceInfo>) => voice_calls(call, (i) => (reader.info = i));

const BLOCKS = 'p, h1, h2, h3, h4, h5, h6, pre, th, td';
let sentences: Sentence[] = [];
let sounds = new Map<number, Promise<string>>();
let player: HTMLAudioElement | null = null;
let trial: string | null = null;
let silence: string | null = null;
let generation = 0;

// A tenth of a second of silence as a WAV file: 8 kHz, 16-bit mono.
export function silent_wav(): Uint8Array {
  const samples = 800;
  const bytes = new Uint8Array(44 + samples * 2);
  const v = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  v.setUint32(4, 36 + samples * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, 8000, true);
  v.setUint32(28, 16000, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, samples * 2, true);
  return bytes;
}

// The web view lets an audio element make sound only once a click has started it, and a native
// event that reaches the page while the sound a click asked for is still being fetched (the
// activity badge's, for one) ends that click's activation. So this is called in the click itself,
// before anything is awaited: the window's one player starts on a moment of silence, which frees it
// for good, and every later sound plays through it.
// The web view's sound pipeline can lock up for good when the player's source is taken away or
// swapped while the previous one is still being opened (a local voice answers within that moment),
// so the player is left alone until its silence has ended: `settled`.
let unlocking = false;
let settled: Promise<void> = Promise.resolve();
// How long the silence may take before the player is used anyway (it is a tenth of a second).
export const SILENCE_WAIT_MS = 5000;

export function ready_player(): HTMLAudioElement {
  const p = (player ??= new Audio());
  if (unlocking || !p.paused || reader.state !== 'idle') return p;
  silence ??= URL.createObjectURL(new Blob([silent_wav() as BlobPart], { type: 'audio/wav' }));
  unlocking = true;
  settled = new Promise<void>((done) => {
    const events = ['ended', 'error', 'pause'];
    const over = () => {
      if (!unlocking) return;
      unlocking = false;
      clearTimeout(timer);
      for (const e of events) p.removeEventListener(e, over);
      done();
    };
    const timer = setTimeout(over, SILENCE_WAIT_MS);
    for (const e of events) p.addEventListener(e, over);
    p.src = silence!;
    p.play().catch(over);
  });
  return p;
}

// The innermost blocks of `root`, in document order.
export function blocks_of(root: Element): Element[] {
  const all = [...root.querySelectorAll(BLOCKS)];
  return all.filter((b) => !b.querySelector(BLOCKS));
}

// The sentences of `root`, each with the document range it covers.
export function sentences_of(root: Element): Sentence[] {
  const out: Sentence[] = [];
  for (const block of blocks_of(root)) {
    const nodes: { node: Text; start: number }[] = [];
    let text = '';
    const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT, {
      acceptNode: (n) => (n.parentElement?.closest('button') ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
    });
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      nodes.push({ node: n as Text, start: text.length });
      text += (n as Text).data;
    }
    const point = (offset: number, end: boolean): [Text, number] => {
      for (let i = 0; i < nodes.length; i++) {
        const { node, start } = nodes[i];
        const stop = start + node.data.length;
        if (offset < stop || (end && offset === stop) || i === nodes.length - 1) return [node, Math.min(offset - start, node.data.length)];
      }
      return [nodes[0].node, 0];
    };
    for (const s of split_sentences(text)) {
      const range = document.createRange();
      range.setStart(...point(s.start, false));
      range.setEnd(...point(s.end, true));
      out.push({ text: s.text, range, block });
    }
  }
  return out;
}

// What a reading of `root` covers: the sentences a selection inside it touches (all when it touches
// none), from the caret's sentence on, or all of them.
export function to_read(root: Element, all: Sentence[], selection: Selection | null): Sentence[] {
  if (!selection || selection.rangeCount === 0) return all;
  const sel = selection.getRangeAt(0);
  if (!root.contains(sel.commonAncestorContainer)) return all;
  if (!sel.collapsed) {
    const touched = all.filter(
      (s) => s.range.comparePoint(sel.startContainer, sel.startOffset) <= 0 && s.range.comparePoint(sel.endContainer, sel.endOffset) >= 0,
    );
    return touched.length ? touched : all;
  }
  const i = all.findIndex((s) => s.range.comparePoint(sel.startContainer, sel.startOffset) <= 0);
  return i < 0 ? all : all.slice(i);
}

export async function load_info(): Promise<VoiceInfo | null> {
  if (!reader.info) {
    try {
      await voice_call(() => invoke<VoiceInfo>('voice_info'));
    } catch (e) {
      const err = error_of(e);
      notify('error', err.code, err.params);
    }
  }
  return reader.info;
}

function highlight(range: Range | null) {
  const css = (globalThis as unknown as { CSS?: { highlights?: Map<string, unknown> } }).CSS;
  const H = (globalThis as unknown as { Highlight?: new (r: Range) => unknown }).Highlight;
  if (!css?.highlights || !H) return;
  if (range) css.highlights.set('reading', new H(range));
  else css.highlights.delete('reading');
}

function fetch_sound(i: number): Promise<string> {
  let p = sounds.get(i);
  if (!p) {
    const text = sentences[i].text;
    p = invoke<unknown>('speak', { text }).then((answer) => {
      const bytes = sound_bytes(answer);
      return URL.createObjectURL(new Blob([bytes as BlobPart], { type: sound_type(bytes) }));
    });
    sounds.set(i, p);
  }
  return p;
}

function fail(reason: string) {
  stop();
  notify('error', 'err.voice.failed', { reason });
}

function place(block: Element) {
  const r = block.getBoundingClientRect();
  if (r.top < 80 || r.bottom > window.innerHeight - 40) block.scrollIntoView({ behavior: 'smooth', block: 'center' });
}

async function play(i: number, gen: number) {
  if (gen !== generation || i >= sentences.length) {
    if (gen === generation) stop();
    return;
  }
  reader.index = i;
  const s = sentences[i];
  highlight(s.range);
  place(s.block);
  const paused = reader.state === 'paused';
  if (!paused) reader.state = 'loading';
  let url: string;
  try {
    url = await fetch_sound(i);
  } catch (e) {
    if (gen === generation) fail(error_of(e).message || 'the sound could not be played');
    return;
  }
  if (gen !== generation) return;
  if (i + 1 < sentences.length) fetch_sound(i + 1).catch(() => {});
  await settled;
  if (gen !== generation) return;
  const p = (player ??= new Audio());
  p.src = url;
  p.playbackRate = reader.info?.speed ?? 1;
  p.onended = () => void play(reader.index + 1, gen);
  p.onerror = () => gen === generation && fail(p.error?.message || 'the sound could not be played');
  if (reader.state === 'paused') return;
  try {
    await p.play();
    if (gen === generation) reader.state = 'playing';
  } catch (e) {
    if (gen === generation) fail((e as Error)?.message || 'the sound could not be played');
  }
}

export async function read(list: Sentence[]) {
  stop();
  if (list.length === 0) return;
  ready_player();
  const gen = generation;
  reader.state = 'loading';
  await load_info();
  if (gen !== generation) return;
  sentences = list;
  reader.count = list.length;
  void play(0, gen);
}

export function pause() {
  if (reader.state === 'idle') return;
  player?.pause();
  reader.state = 'paused';
}

export function resume() {
  if (reader.state !== 'paused') return;
  if (player && player.src && player.currentTime > 0 && !player.ended) {
    reader.state = 'playing';
    void player.play().catch((e) => fail((e as Error)?.message || 'the sound could not be played'));
  } else {
    reader.state = 'loading';
    void play(reader.index, generation);
  }
}

export function step(n: number) {
  if (reader.state === 'idle' || sentences.length === 0) return;
  const i = Math.max(0, Math.min(sentences.length - 1, reader.index + n));
  player?.pause();
  generation++;
  void play(i, generation);
}

export function stop() {
  generation++;
  if (player) {
    player.onended = null;
    player.onerror = null;
    // A silence still playing is left to end on its own (see `settled`).
    if (!unlocking) {
      player.pause();
      player.removeAttribute('src');
    }
  }
  if (trial) URL.revokeObjectURL(trial);
  trial = null;
  for (const p of sounds.values()) p.then((u) => URL.revokeObjectURL(u)).catch(() => {});
  sounds = new Map();
  sentences = [];
  highlight(null);
  reader.state = 'idle';
  reader.index = 0;
  reader.count = 0;
}

export async function set_speed(speed: number) {
  if (player) player.playbackRate = speed;
  const info = reader.info;
  if (!info) return;
  info.speed = speed;
  try {
    await voice_call(() => invoke<VoiceInfo>('set_voice_options', { engine: info.engine, engineEn: info.engine_en, speaker: info.speaker, speed }));
  } catch (e) {
    const err = error_of(e);
    notify('error', err.code, err.params);
  }
}

// Plays a voice trial (the bytes of `speak` or `try_service_voice`) through the window's player,
// ending any reading; call `ready_player` in the click before fetching the bytes. Rejects with the
// player's refusal or error.
export async function play_trial(answer: unknown): Promise<void> {
  stop();
  const gen = generation;
  const bytes = sound_bytes(answer);
  await settled;
  if (gen !== generation) return;
  const p = (player ??= new Audio());
  trial = URL.createObjectURL(new Blob([bytes as BlobPart], { type: sound_type(bytes) }));
  p.src = trial;
  const failed = new Promise<never>((_, reject) => {
    p.onerror = () => reject(new Error(p.error?.message || 'the sound could not be played'));
  });
  await Promise.race([p.play(), failed]);
}

// The list of sentences being read (for the reading bar's count of sent text).
export function current_sentences(): Sentence[] {
  return sentences;
}
