// The ask panel's state and its "ask-event" stream: events of another request are ignored, text is
// appended to its numbered block, a citation pair is kept once per block, and the sources are
// numbered by their first citation over the whole answer (the unused ones listed after).
import type { CommandError } from './errors';

export type AskPhase = 'idle' | 'searching' | 'answering' | 'complete' | 'truncated' | 'cancelled' | 'nothing' | 'failed';
export interface Source { path: string; title: string; heading: string; text: string }
export interface Cite { source: number; cited: string }
export interface Block { block: number; text: string; cites: Cite[] }
export interface AskState {
  question: string;
  id: number;
  phase: AskPhase;
  sources: Source[];
  blocks: Block[];
  error: CommandError | null;
}

export type AskEvent =
  | { kind: 'sources'; id: number; sources: Source[] }
  | { kind: 'text'; id: number; block: number; text: string }
  | { kind: 'citation'; id: number; block: number; source: number; cited: string }
  | { kind: 'done'; id: number; end: 'complete' | 'truncated' | 'cancelled' | 'nothing' }
  | { kind: 'failed'; id: number; error: CommandError };

export function idle_ask(): AskState {
  return { question: '', id: 0, phase: 'idle', sources: [], blocks: [], error: null };
}

export const running = (s: AskState) => s.phase === 'searching' || s.phase === 'answering';
export const ended = (s: AskState) => ['complete', 'truncated', 'cancelled', 'nothing', 'failed'].includes(s.phase);

// Starts a question; false when there is nothing to ask or a question runs.
export function start_ask(s: AskState, question: string, id: number): boolean {
  const q = question.trim();
  if (!q || running(s)) return false;
  Object.assign(s, { question: q, id, phase: 'searching', sources: [], blocks: [], error: null });
  return true;
}

function block_of(s: AskState, n: number): Block {
  let b = s.blocks.find((x) => x.block === n);
  if (!b) {
    b = { block: n, text: '', cites: [] };
    s.blocks.push(b);
  }
  return b;
}

// Applies one event to the state; answers whether it belonged to the running request.
export function ask_event(s: AskState, e: AskEvent): boolean {
  if (e.id !== s.id || s.phase === 'idle') return false;
  switch (e.kind) {
    case 'sources':
      s.sources = e.sources;
      s.phase = 'answering';
      break;
    case 'text':
      block_of(s, e.block).text += e.text;
      break;
    case 'citation': {
      const b = block_of(s, e.block);
      if (!b.cites.some((c) => c.source === e.source && c.cited === e.cited)) b.cites.push({ source: e.source, cited: e.cited });
      break;
    }
    case 'done':
      s.phase = e.end;
      break;
    case 'failed':
      s.phase = 'failed';
      s.error = e.error;
      break;
  }
  return true;
}

// The cited sources (indexes into `sources`) in order of first citation over the whole answer.
export function cited_order(s: AskState): number[] {
  const out: number[] = [];
  for (const b of s.blocks) for (const c of b.cites) if (c.source < s.sources.length && !out.includes(c.source)) out.push(c.source);
  return out;
}

export interface SourceButton { source: number; number: number; quote: string }

// One button per source a block cites, in that block's first-citation order, numbered by the
// source's place among all cited sources.
export function block_buttons(s: AskState, b: Block): SourceButton[] {
  const order = cited_order(s);
  const out: SourceButton[] = [];
  for (const c of b.cites) {
    if (c.source >= s.sources.length || out.some((x) => x.source === c.source)) continue;
    out.push({ source: c.source, number: order.indexOf(c.source) + 1, quote: c.cited });
  }
  return out;
}

// The sources list: each cited source with its first quote (else its passage text).
export function cited_sources(s: AskState): SourceButton[] {
  return cited_order(s).map((src, k) => {
    const first = s.blocks.flatMap((b) => b.cites).find((c) => c.source === src && c.cited);
    return { source: src, number: k + 1, quote: first?.cited || s.sources[src].text };
  });
}

export function unused_sources(s: AskState): number[] {
  const used = cited_order(s);
  return s.sources.map((_, k) => k).filter((k) => !used.includes(k));
}

export function source_label(src: Source): string {
  return src.heading ? `${src.title} › ${src.heading}` : src.title;
}

// The error codes whose remedy is the AI tab of the settings.
export const SETTINGS_ERRORS = ['err.ai.no_key', 'err.ai.off', 'err.ai.key_invalid'];
export type ErrorAction = 'model' | 'settings' | null;
export function error_action(code: string | undefined, settings_codes = SETTINGS_ERRORS): ErrorAction {
  if (code === 'err.ai.local_missing') return 'model';
  if (code && settings_codes.includes(code)) return 'settings';
  return null;
}

// Search: each search takes a new sequence number; an answer is shown only when no later search
// has started.
export class Sequencer {
  private last = 0;
  next(): number {
    return ++this.last;
  }
  current(n: number): boolean {
    return n === this.last;
  }
}

// A snippet with its marked stretches (between U+E000 and U+E001) cut into plain and marked parts.
export function snippet_parts(snippet: string): { text: string; mark: boolean }[] {
  const out: { text: string; mark: boolean }[] = [];
  let mark = false;
  let cur = '';
  for (const ch of snippet) {
    if (ch === '\uE000' || ch === '\uE001') {
      if (cur) out.push({ text: cur, mark });
      cur = '';
      mark = ch === '\uE000';
    } else cur += ch;
  }
  if (cur) out.push({ text: cur, mark });
  return out;
}
