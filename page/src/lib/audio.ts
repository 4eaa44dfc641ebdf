// The audio panel's rules apart from the component: the dated title of a new recording, the kept
// input choice, the state line of a recording in the list, what happens to a chosen recording, and
// which piece or place the player is at.
import type { Locale } from './i18n';
import { minute_count } from './media';
import { moment_parts } from './format';

export type Input = 'mic' | 'system' | 'both';
export const INPUT_KEY = 'zarni.record.input';

export function stored_input(storage: Pick<Storage, 'getItem'> | null): Input {
  const v = storage?.getItem(INPUT_KEY);
  return v === 'system' || v === 'both' ? v : 'mic';
}

// The date with day, month name and year, and the time as hour and minute on a 24-hour clock with
// "." between them, both in the language's format: the page's one way of writing a moment.
export function title_parts(when: Date, locale: Locale): { date: string; time: string } {
  return moment_parts(when, locale);
}

export interface RecordingSummary {
  live?: boolean;
  writing?: boolean;
  finished?: boolean;
  done: number;
  seconds: number;
  pieces: number;
}

// The list's line for one recording: a key and which times and counts it takes.
export function state_line(r: RecordingSummary): { key: string; done?: number; total: number; pieces?: number } {
  if (r.live) return { key: 'ui.audio.live_on', total: r.seconds };
  if (r.writing) return { key: 'ui.audio.writing', done: r.done, total: r.seconds };
  if (r.finished) return { key: 'ui.audio.summary', total: r.seconds, pieces: r.pieces };
  if (r.done === 0 && r.pieces === 0) return { key: 'ui.audio.unwritten', total: r.seconds };
  return { key: 'ui.audio.stopped', done: r.done, total: r.seconds };
}

export interface Chosen {
  id: string | null;
  path: string;
  title: string;
  seconds: number;
  service: string | null;
  partly: boolean;
}

export interface DictationPlan {
  language: string;
  plan: { local: string[]; service: string | null };
  services: { id: string; name: string; has_key: boolean }[];
}

export type ChosenStep =
  | { kind: 'later' }
  | { kind: 'ask'; key: 'ui.audio.ask' | 'ui.audio.ask_partly'; title: string; minutes: number; service: string }
  | { kind: 'start' };

// What a chosen recording needs before it is written down: nothing can write it yet (kept for
// later), the user's leave to send it to a service, or nothing.
export function chosen_step(c: Chosen, info: DictationPlan | null, installed: (id: string) => boolean): ChosenStep {
  if (!info) return { kind: 'later' };
  if (info.plan.local.some((lang) => !installed('dictation-' + lang))) return { kind: 'later' };
  const service = info.plan.service;
  if (service && !info.services.find((s) => s.id === service)?.has_key) return { kind: 'later' };
  if (c.service) {
    const name = info.services.find((s) => s.id === c.service)?.name ?? c.service;
    return { kind: 'ask', key: c.partly ? 'ui.audio.ask_partly' : 'ui.audio.ask', title: c.title, minutes: minute_count(c.seconds), service: name };
  }
  return { kind: 'start' };
}

// The piece being played: start ≤ time < end.
export function piece_at(pieces: { start: number; end: number }[], time: number): number {
  return pieces.findIndex((p) => p.start <= time && time < p.end);
}

// A mark plays from 5 seconds before it, not before the start.
export function mark_start(at: number): number {
  return Math.max(0, at - 5);
}

// The minutes of a recording as the native side answers and takes them.
export interface Point { text: string; piece: number | null }
export interface AgendaEntry { item: string; text: string; piece: number | null }
export interface Action { text: string; who: string; when: string; piece: number | null }
export interface Minutes {
  summary: string;
  agenda: AgendaEntry[];
  points: Point[];
  decisions: Point[];
  actions: Action[];
  questions: Point[];
}
export type MinutesList = 'agenda' | 'points' | 'decisions' | 'actions' | 'questions';

// The minutes with one entry of one list removed; the others are kept as they are, in order.
export function without_entry(m: Minutes, list: MinutesList, i: number): Minutes {
  const out: Minutes = {
    summary: m.summary,
    agenda: m.agenda.slice(),
    points: m.points.slice(),
    decisions: m.decisions.slice(),
    actions: m.actions.slice(),
    questions: m.questions.slice(),
  };
  (out[list] as unknown[]).splice(i, 1);
  return out;
}

// An action as listed: its text, then " — " and who and when joined with ", " when either is said.
export function action_line(a: Action): string {
  const by = [a.who, a.when].map((s) => s.trim()).filter(Boolean).join(', ');
  return by ? `${a.text} — ${by}` : a.text;
}

// The piece an entry names, when the recording has it.
export function entry_piece(piece: number | null | undefined, pieces: number): number | null {
  return typeof piece === 'number' && Number.isInteger(piece) && piece >= 0 && piece < pieces ? piece : null;
}

export interface AiInfo { enabled: boolean; provider: string }

// The line shown before there are minutes: AI off, written here (with the expected minutes), or
// sent to a service.
export function minutes_note(ai: AiInfo | null, local_minutes: number): { key: string; params: Record<string, string | number> } | null {
  if (!ai) return null;
  if (!ai.enabled) return { key: 'ui.audio.minutes_off', params: {} };
  if (ai.provider === 'local') return { key: 'ui.audio.minutes_local', params: { minutes: local_minutes } };
  return { key: 'ui.audio.minutes_sent', params: { service: ai.provider === 'claude' ? 'Claude' : 'OpenAI' } };
}

interface TreeNode { name: string; path: string; kind: string; children?: TreeNode[] }

// Every note of the vault for the agenda choice, by title, in tree order.
export function agenda_choices(tree: TreeNode[]): { path: string; title: string }[] {
  const out: { path: string; title: string }[] = [];
  const walk = (nodes: TreeNode[]) => {
    for (const n of nodes) {
      if (n.kind === 'note') out.push({ path: n.path, title: n.name.replace(/\.md$/, '') });
      if (n.children) walk(n.children);
    }
  };
  walk(tree);
  return out;
}

// Where a brought file's text is made, as the line above the bring button says it.
export type EngineLine =
  | { key: 'ui.audio.engine_split' | 'ui.audio.engine_service'; service: string }
  | { key: 'ui.audio.engine_local_mixed' | 'ui.audio.engine_local' };

export function engine_line(info: DictationPlan): EngineLine {
  const id = info.plan.service;
  if (id) {
    const service = info.services.find((s) => s.id === id)?.name ?? id;
    return { key: info.plan.local.length ? 'ui.audio.engine_split' : 'ui.audio.engine_service', service };
  }
  return { key: info.plan.local.length > 1 ? 'ui.audio.engine_local_mixed' : 'ui.audio.engine_local' };
}

// What keeps a file from being written down: the planned service's missing key, or the planned
// local models that are not installed (each shown with its model widget); none when it can go.
export type BringBlock = { kind: 'no_key'; service: string } | { kind: 'models'; ids: string[] } | null;

export function bring_block(info: DictationPlan, installed: (id: string) => boolean): BringBlock {
  const id = info.plan.service;
  const service = id ? info.services.find((s) => s.id === id) : undefined;
  if (id && !service?.has_key) return { kind: 'no_key', service: service?.name ?? id };
  const ids = info.plan.local.map((lang) => 'dictation-' + lang).filter((m) => !installed(m));
  return ids.length ? { kind: 'models', ids } : null;
}
