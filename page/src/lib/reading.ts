// The text rules of reading aloud: a block's text split into sentences, the pauses between saved
// pieces, which outside services a reading would send text to, and the kind of sound `speak` answers.
// Sentence offsets always point into the text they were cut from, so a caller can map them back to
// its document ranges; a sentence's text is that stretch trimmed.

export interface SentenceSpan {
  text: string;
  start: number; // offset of the first kept character
  end: number; // offset after the last kept character
}

const ENDS = new Set(['।', '?', '!', '॥']);
const CLOSING = new Set(['"', "'", '”', '’', ')', ']', '»']);

export function is_bengali(c: string): boolean {
  const cp = c.codePointAt(0) ?? 0;
  return cp >= 0x0980 && cp <= 0x09ff;
}

// A "." ends a sentence when white space (or the end) follows it and the character before it is
// not Bengali: "Dr. Rahman" splits after "Dr.", while a Bengali abbreviation's "." does not.
function ends_at(text: string, i: number): boolean {
  const c = text[i];
  if (ENDS.has(c)) return true;
  if (c === '.') {
    const next = text[i + 1];
    const before = i > 0 ? text[i - 1] : '';
    return (next === undefined || /\s/u.test(next)) && !(before && is_bengali(before));
  }
  return false;
}

export function split_sentences(text: string): SentenceSpan[] {
  const out: SentenceSpan[] = [];
  const push = (from: number, to: number) => {
    let a = from;
    let b = to;
    while (a < b && /\s/u.test(text[a])) a++;
    while (b > a && /\s/u.test(text[b - 1])) b--;
    const piece = text.slice(a, b);
    if (/[\p{L}\p{N}]/u.test(piece)) out.push({ text: piece, start: a, end: b });
  };
  let from = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '\n' || c === '\r') {
      push(from, i);
      from = i + 1;
      i++;
      continue;
    }
    if (ends_at(text, i)) {
      let j = i + 1;
      while (j < text.length && CLOSING.has(text[j])) j++;
      push(from, j);
      from = j;
      i = j;
      continue;
    }
    i++;
  }
  push(from, text.length);
  return out;
}

// The index of the first sentence that ends at or after the caret (0 when the caret lies before
// every sentence; the list's length when it lies after the last).
export function sentence_at(spans: { end: number }[], caret: number): number {
  const i = spans.findIndex((s) => s.end >= caret);
  return i < 0 ? spans.length : i;
}

export interface PieceSource {
  text: string;
  block: number; // which block the sentence came from
}

// Each sentence with the pause after it: 0.5 s after the last, 0.3 s before a sentence of the same
// block, 0.8 s before a new block.
export function audio_pieces(sentences: PieceSource[]): { text: string; pause: number }[] {
  return sentences.map((s, i) => {
    const next = sentences[i + 1];
    return { text: s.text, pause: !next ? 0.5 : next.block === s.block ? 0.3 : 0.8 };
  });
}

export const SERVICE_NAMES: Record<string, string> = {
  openai: 'OpenAI',
  elevenlabs: 'ElevenLabs',
  google: 'Google Cloud',
};

export interface Engines {
  engine: string; // the Bengali engine
  engine_en: string | null; // the English engine; none means the Bengali one's
}

// The services a reading of these sentences would send text to, and how many characters they get:
// a sentence with a Bengali character goes to the Bengali engine, one with a Latin letter to the
// English engine; "local" sends nothing. A sentence is counted once however many services get it.
export function sent_text(texts: string[], engines: Engines): { services: string[]; count: number } {
  const en = engines.engine_en ?? engines.engine;
  const services: string[] = [];
  let count = 0;
  for (const text of texts) {
    const chosen: string[] = [];
    if ([...text].some(is_bengali)) chosen.push(engines.engine);
    if (/[A-Za-z]/.test(text)) chosen.push(en);
    const outside = chosen.filter((e) => e !== 'local');
    if (outside.length === 0) continue;
    count += [...text].length;
    for (const s of outside) if (!services.includes(s)) services.push(s);
  }
  return { services, count };
}

export function service_names(services: string[]): string {
  return services.map((s) => SERVICE_NAMES[s] ?? s).join(', ');
}

// `speak` answers bytes: an ArrayBuffer (or a view) from the web view, or a JSON array of byte values.
export function sound_bytes(answer: unknown): Uint8Array {
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  return new Uint8Array();
}

export function sound_type(bytes: Uint8Array): 'audio/wav' | 'audio/mpeg' {
  const riff = bytes.length >= 4 && bytes[0] === 0x52 && bytes[1] === 0x49 && bytes[2] === 0x46 && bytes[3] === 0x46;
  return riff ? 'audio/wav' : 'audio/mpeg';
}

export const SPEEDS = [0.75, 1, 1.25, 1.5, 2];

export const SAMPLE_TEXT: Record<'bn' | 'en', string> = {
  bn: 'এভাবেই এই কণ্ঠ একটি নোট পড়ে শোনায়।',
  en: 'This is how this voice sounds when it reads a note.',
};
