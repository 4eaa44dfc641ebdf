// The proofreading view's corrections: an AI's corrected text of one editor block becomes word
// corrections (never with an empty `before`, so each can be found again in the note) and, for
// top-level paragraphs, paragraph breaks marked "¶", snapped to the start of a sentence.
import { word_changes, type Change } from './checks';
import type { TextBlock } from './editor';

export type CorrectionState = 'open' | 'taken' | 'gone' | 'left';
export interface Correction {
  kind: 'word' | 'break';
  from: number;
  before: string;
  after: string;
  lead: string;
  trail: string;
  state: CorrectionState;
}

export const BREAK = '¶';

// The corrected text without its break marks, and where the marks stood in it.
export function strip_breaks(text: string): { text: string; marks: number[] } {
  let out = '';
  const marks: number[] = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== BREAK) {
      out += text[i];
      continue;
    }
    marks.push(out.length);
    if (text[i + 1] === ' ' && /[ \t]$/.test(out)) i++;
  }
  return { text: out, marks };
}

const lead_of = (text: string, at: number, n: number) => (at > n ? '…' : '') + text.slice(Math.max(0, at - n), at);
const trail_of = (text: string, at: number, n: number) => text.slice(at, at + n) + (at + n < text.length ? '…' : '');

// Widens a pure insertion to the word part just before it (else just after it).
export function widen(text: string, c: Change): Change {
  if (c.before) return c;
  let s = c.start;
  while (s > 0 && !/\s/.test(text[s - 1])) s--;
  if (s < c.start) {
    const part = text.slice(s, c.start);
    return { start: s, end: c.end, before: part, after: part + c.after };
  }
  let e = c.end;
  while (e < text.length && !/\s/.test(text[e])) e++;
  const part = text.slice(c.end, e);
  return { start: c.start, end: e, before: part, after: c.after + part };
}

// A position of the cleaned text carried back into the old text through the changes.
export function carry_back(changes: Change[], p: number): number {
  let shift = 0;
  for (const c of changes) {
    const at = c.start + shift;
    if (p < at) break;
    if (p < at + c.after.length) return c.start;
    shift += c.after.length - c.before.length;
  }
  return p - shift;
}

const sentence_start = (text: string, q: number) =>
  q > 0 && q < text.length && !/\s/.test(text[q]) && /\s/.test(text[q - 1]) && /[।?!.]\s*$/.test(text.slice(Math.max(0, q - 4), q));

export function snap_to_sentence(text: string, p: number): number | null {
  for (let d = 0; d <= 40; d++) {
    if (sentence_start(text, p - d)) return p - d;
    if (sentence_start(text, p + d)) return p + d;
  }
  return null;
}

export function block_corrections(block: TextBlock, corrected: string): Correction[] {
  const old = block.text;
  const { text: cleaned, marks } = strip_breaks(corrected);
  const changes = word_changes(old, cleaned);
  const out: Correction[] = [];
  for (const raw of changes) {
    const c = widen(old, raw);
    if (!c.before) continue;
    out.push({
      kind: 'word', from: block.pos + c.start, before: c.before, after: c.after,
      lead: lead_of(old, c.start, 18), trail: trail_of(old, c.end, 18), state: 'open',
    });
  }
  if (block.top_paragraph) {
    const seen = new Set<number>();
    for (const m of marks) {
      const q = snap_to_sentence(old, carry_back(changes, m));
      if (q === null || seen.has(q)) continue;
      seen.add(q);
      const words = /^\S+(?:\s+\S+){0,2}/.exec(old.slice(q))![0];
      const lead = old.slice(Math.max(0, q - 24), q).trimEnd();
      out.push({
        kind: 'break', from: block.pos + q, before: words, after: words,
        lead: (q > 24 ? '…' : '') + lead, trail: old.slice(q + words.length, q + words.length + 18) + '…', state: 'open',
      });
    }
  }
  return out;
}

export function all_corrections(blocks: TextBlock[], corrected: (string | null | undefined)[]): Correction[] {
  return blocks.flatMap((b, i) => (typeof corrected[i] === 'string' ? block_corrections(b, corrected[i]!) : []))
    .sort((a, b) => a.from - b.from);
}

// Where a correction is looked for now: its position moved by the taken corrections before it
// (a break counts one, a word correction its size difference).
export function shifted_from(list: Correction[], k: number): number {
  let shift = 0;
  for (let i = 0; i < list.length; i++) {
    const c = list[i];
    if (i === k || c.state !== 'taken' || c.from >= list[k].from) continue;
    shift += c.kind === 'break' ? 1 : c.after.length - c.before.length;
  }
  return list[k].from + shift;
}

// After a word correction is taken, open breaks whose words hold its `before` take its `after`.
export function follow_word(list: Correction[], taken: Correction) {
  for (const c of list)
    if (c.kind === 'break' && c.state === 'open' && c.before.includes(taken.before)) {
      c.before = c.before.replace(taken.before, taken.after);
      c.after = c.before;
    }
}
