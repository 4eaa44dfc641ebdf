// The dictation button's state machine and its status line, apart from the component so that the
// rules can be read in tables: which events count in which state, and which line shows.
import type { CommandError } from './errors';

export type DictationPhase = 'idle' | 'starting' | 'listening' | 'finishing';

export interface DictationState {
  phase: DictationPhase;
  level: number;
  speaking: boolean;
  pending: number;
  silent: boolean;
  error: CommandError | null;
  message: string | null; // a closing message key
}

export function fresh_dictation(): DictationState {
  return { phase: 'idle', level: 0, speaking: false, pending: 0, silent: false, error: null, message: null };
}

export type DictationEvent =
  | { kind: 'level'; level: number; speaking: boolean }
  | { kind: 'pending'; count: number }
  | { kind: 'phrase'; text: string }
  | { kind: 'silent' }
  | { kind: 'failed'; error: CommandError }
  | { kind: 'stopped'; idle: boolean };

// Applies one event; answers the phrase to insert, if any. Events are ignored while idle.
export function on_dictation_event(s: DictationState, e: DictationEvent): string | null {
  if (s.phase === 'idle') return null;
  switch (e.kind) {
    case 'level':
      s.level = e.level;
      s.speaking = e.speaking;
      // The microphone's first moments can be silent; once sound comes it works after all.
      if (e.level > 0 || e.speaking) s.silent = false;
      return null;
    case 'pending':
      s.pending = e.count;
      return null;
    case 'phrase':
      s.silent = false;
      return e.text;
    case 'silent':
      s.silent = true;
      return null;
    case 'failed':
      s.error = e.error;
      return null;
    case 'stopped':
      s.phase = 'idle';
      s.message = e.idle ? 'ui.dictation.idle_stop' : null;
      return null;
  }
}

export type StatusLine =
  | { kind: 'text'; key: string }
  | { kind: 'model'; id: string }
  | { kind: 'error'; error: CommandError; settings: boolean }
  | { kind: 'none' };

// The status line, by priority: silence, a missing model, an error, then the phase's own line.
export function dictation_line(s: DictationState, has_settings: boolean, installed: (id: string) => boolean): StatusLine {
  if (s.silent && s.phase !== 'idle') return { kind: 'text', key: 'ui.dictation.silent' };
  if (s.error) {
    const id = s.error.params?.id;
    if (s.error.code === 'err.dictation.model_missing' && id) {
      if (!installed(id)) return { kind: 'model', id };
    } else {
      const key_error = s.error.code === 'err.ai.no_key' || s.error.code === 'err.ai.key_invalid';
      return { kind: 'error', error: s.error, settings: key_error && has_settings };
    }
  }
  if (s.phase === 'starting') return { kind: 'text', key: 'ui.dictation.starting' };
  if (s.phase === 'finishing' || (s.phase === 'listening' && s.pending > 0 && !s.speaking)) return { kind: 'text', key: 'ui.dictation.writing' };
  if (s.phase === 'listening') return { kind: 'text', key: s.speaking ? 'ui.dictation.hearing' : 'ui.dictation.listening' };
  return s.message ? { kind: 'text', key: s.message } : { kind: 'none' };
}

const WHITE = /\s/u;

// A phrase as it goes in at the caret: a blank in front when the text before the caret ends in
// something other than white space, so that consecutive phrases do not run together; nothing
// added at the start of a block.
export function phrase_at_caret(before: string, phrase: string): string {
  const text = phrase.trim();
  if (!text) return '';
  const last = before.slice(-1);
  return last && !WHITE.test(last) ? ' ' + text : text;
}

// The question of the ask panel with a dictated phrase appended, a blank between when the question
// is not empty.
export function question_with(question: string, phrase: string): string {
  const text = phrase.trim();
  if (!text) return question;
  return question.trim() === '' ? text : question.replace(/\s+$/u, '') + ' ' + text;
}

// A text field's text with a dictated phrase put in over its selection (a caret is an empty one),
// as `phrase_at_caret` spaces it, and the caret just after the phrase; a phrase of nothing changes
// nothing.
export function text_with_phrase(text: string, start: number, end: number, phrase: string): { text: string; caret: number } {
  const from = Math.max(0, Math.min(start, text.length));
  const to = Math.max(from, Math.min(end, text.length));
  const put = phrase_at_caret(text.slice(0, from), phrase);
  if (!put) return { text, caret: to };
  return { text: text.slice(0, from) + put + text.slice(to), caret: from + put.length };
}
