// The text tools shared by the editor, the recordings and the scans: quick checks (local rules for
// common slips in Bengali and English text, with fixes), the location of a reader's doubtful words,
// and the word comparison that turns a corrected text into small changes taken one at a time.
// Positions are UTF-16 offsets into the checked text, as the editor and text areas count them.
import { locate_change } from './media';

export type CheckKind = 'space_before' | 'full_stop' | 'bar_for_danda' | 'doubled' | 'mixed_digits' | 'mixed_letters' | 'unclosed';
export interface Check { kind: CheckKind; start: number; end: number; fix?: string }
export interface Change { start: number; end: number; before: string; after: string }
export interface DoubtMatch { doubt: number; start: number; end: number }

const BN = /[\u0980-\u09FF]/;
const LATIN = /[A-Za-z]/;
const WORDISH = /[\p{L}\p{M}\p{N}]/u;

// Bengali abbreviations that end in "." without ending a sentence.
export const ABBREVIATIONS = new Set([
  'ড', 'ডা', 'মো', 'মোসা', 'মোছা', 'মি', 'মিসেস', 'কি', 'সে', 'গ্রা', 'লি', 'খ্রি', 'খ্রিস্টাব্দ', 'পৃ', 'নং',
  'ইং', 'সং', 'প্রফে', 'অধ্যা', 'কোং', 'বি', 'এ', 'এম', 'এস', 'সি', 'ডি', 'ইউ',
]);

function space_before(text: string, out: Check[]) {
  for (const m of text.matchAll(/[ \t]+(?=[।?!,;:])/g)) out.push({ kind: 'space_before', start: m.index, end: m.index + m[0].length, fix: '' });
}

function full_stop(text: string, out: Check[]) {
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '.' || (i + 1 < text.length && !/\s/.test(text[i + 1]))) continue;
    let s = i;
    while (s > 0 && !/\s/.test(text[s - 1])) s--;
    const word = text.slice(s, i);
    if (!BN.test(word) || word.includes('.')) continue;
    if (ABBREVIATIONS.has(word.replace(/^[(“"«‘]+/, ''))) continue;
    out.push({ kind: 'full_stop', start: i, end: i + 1, fix: '।' });
  }
}

function bar_for_danda(text: string, out: Check[]) {
  for (const m of text.matchAll(/[\u0980-\u09FF]([ \t]*\|)(?=\s|$)/g)) {
    const start = m.index + m[0].length - m[1].length;
    out.push({ kind: 'bar_for_danda', start, end: m.index + m[0].length, fix: '।' });
  }
}

function doubled(text: string, out: Check[]) {
  // Latin words standing alone (not glued to other letters).
  const words = [...text.matchAll(/(?<![\p{L}\p{M}])[A-Za-z]+(?![\p{L}\p{M}])/gu)];
  for (let k = 1; k < words.length; k++) {
    const a = words[k - 1], b = words[k];
    const a_end = a.index + a[0].length;
    const gap = text.slice(a_end, b.index);
    if (!/^\s+$/.test(gap) || a[0].toLowerCase() !== b[0].toLowerCase()) continue;
    if (a[0].length === 1 && a[0].toLowerCase() !== 'a') continue;
    out.push({ kind: 'doubled', start: a_end, end: b.index + b[0].length, fix: '' });
  }
}

function mixed_digits(text: string, out: Check[]) {
  for (const m of text.matchAll(/[0-9০-৯][0-9০-৯.,]*/g)) {
    const num = m[0].replace(/[.,]+$/, '');
    if (/[0-9]/.test(num) && /[০-৯]/.test(num)) out.push({ kind: 'mixed_digits', start: m.index, end: m.index + num.length });
  }
}

function mixed_letters(text: string, out: Check[]) {
  for (const m of text.matchAll(/[\u0980-\u09FFA-Za-z]+/g)) {
    const run = m[0];
    let touch = false;
    for (let i = 1; i < run.length && !touch; i++)
      touch = (BN.test(run[i - 1]) && LATIN.test(run[i])) || (LATIN.test(run[i - 1]) && BN.test(run[i]));
    if (touch) out.push({ kind: 'mixed_letters', start: m.index, end: m.index + run.length });
  }
}

const PAIRS: Record<string, string> = { ')': '(', ']': '[', '”': '“', '»': '«' };

function unclosed_paragraph(text: string, from: number, to: number, out: Check[]) {
  const stack: { c: string; at: number }[] = [];
  const quotes: number[] = [];
  for (let i = from; i < to; i++) {
    const c = text[i];
    if (c === '(' || c === '[' || c === '“' || c === '«') stack.push({ c, at: i });
    else if (c === '"') quotes.push(i);
    else if (c in PAIRS) {
      if (stack.length && stack[stack.length - 1].c === PAIRS[c]) {
        stack.pop();
        continue;
      }
      // List numbering: one or two word characters or Bengali digits at the paragraph's start or
      // after white space, then ")".
      if (c === ')' && /(^|\s)[\p{L}\p{M}\p{N}_]{1,2}$/u.test(text.slice(from, i))) continue;
      out.push({ kind: 'unclosed', start: i, end: i + 1 });
    }
  }
  for (const o of stack) out.push({ kind: 'unclosed', start: o.at, end: o.at + 1 });
  if (quotes.length % 2 === 1) {
    const q = quotes[quotes.length - 1];
    out.push({ kind: 'unclosed', start: q, end: q + 1 });
  }
}

function unclosed(text: string, out: Check[]) {
  let from = 0;
  for (const m of text.matchAll(/\n\s*\n/g)) {
    unclosed_paragraph(text, from, m.index, out);
    from = m.index + m[0].length;
  }
  unclosed_paragraph(text, from, text.length, out);
}

export function quick_checks(text: string): Check[] {
  const out: Check[] = [];
  for (const rule of [space_before, full_stop, bar_for_danda, doubled, mixed_digits, mixed_letters, unclosed]) rule(text, out);
  return out.sort((a, b) => a.start - b.start || a.end - b.end);
}

export function apply_fix(text: string, check: Check): string {
  if (check.fix === undefined) return text;
  return text.slice(0, check.start) + check.fix + text.slice(check.end);
}

// Finds each doubtful word in order, each after the previous match, as a whole word.
export function locate_doubts(text: string, doubts: readonly (string | { word: string })[]): DoubtMatch[] {
  const out: DoubtMatch[] = [];
  let from = 0;
  doubts.forEach((d, n) => {
    const word = (typeof d === 'string' ? d : d.word).normalize('NFC');
    if (!word) return;
    for (let at = text.indexOf(word, from); at >= 0; at = text.indexOf(word, at + 1)) {
      const prev = at > 0 ? text[at - 1] : '';
      const next = text[at + word.length] ?? '';
      if ((prev && WORDISH.test(prev)) || (next && WORDISH.test(next))) continue;
      out.push({ doubt: n, start: at, end: at + word.length });
      from = at + word.length;
      return;
    }
  });
  return out;
}

function tokens(text: string): string[] {
  return text.match(/\s+|\S+/g) ?? [];
}

const is_space = (s: string) => /^\s+$/.test(s);

export function word_changes(old_text: string, new_text: string): Change[] {
  const a = tokens(old_text), b = tokens(new_text);
  const n = a.length, m = b.length;
  // lcs[i][j]: the longest common token sequence of a[i..] and b[j..].
  const lcs: Uint32Array[] = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) lcs[i][j] = a[i] === b[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
  const raw: Change[] = [];
  let cur: Change | null = null;
  let i = 0, j = 0, pos = 0;
  const close = () => {
    if (cur && cur.before !== cur.after) raw.push(cur);
    cur = null;
  };
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      close();
      pos += a[i].length;
      i++, j++;
    } else {
      cur ??= { start: pos, end: pos, before: '', after: '' };
      if (j < m && (i === n || lcs[i][j + 1] >= lcs[i + 1][j])) cur.after += b[j++];
      else {
        cur.before += a[i];
        cur.end += a[i].length;
        pos += a[i++].length;
      }
    }
  }
  close();
  const merged: Change[] = [];
  for (const c of raw) {
    const last = merged[merged.length - 1];
    const gap = last ? old_text.slice(last.end, c.start) : '';
    if (last && is_space(gap) && (last.before === '' || last.after === '' || c.before === '' || c.after === '')) {
      merged[merged.length - 1] = { start: last.start, end: c.end, before: last.before + gap + c.before, after: last.after + gap + c.after };
    } else merged.push({ ...c });
  }
  for (const c of merged) {
    while (c.before && c.after && c.before[0] === c.after[0] && /\s/.test(c.before[0])) {
      c.before = c.before.slice(1);
      c.after = c.after.slice(1);
      c.start++;
    }
    while (c.before && c.after && c.before.at(-1) === c.after.at(-1) && /\s/.test(c.before.at(-1)!)) {
      c.before = c.before.slice(0, -1);
      c.after = c.after.slice(0, -1);
      c.end--;
    }
  }
  return merged;
}

// The text with the change applied where it now lies (see `locate_change`), or null when it
// cannot be placed. `shift` is the size difference of the changes already applied before it.
export function apply_change(text: string, change: Change, shift: number): string | null {
  const at = locate_change(text, change, shift);
  if (at === null) return null;
  return text.slice(0, at) + change.after + text.slice(at + change.before.length);
}

export const CONTEXT = 14;

const clusters = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

// The nearest character-cluster boundary at or after `at` (`forward`) or at or before it, so that a
// cut never leaves a vowel sign or a virama without its letter. Only a short stretch around `at`
// is segmented: a cluster is far shorter than that.
function cluster_edge(text: string, at: number, forward: boolean): number {
  if (at <= 0 || at >= text.length) return at;
  const from = Math.max(0, at - 32);
  const seg = clusters.segment(text.slice(from, Math.min(text.length, at + 32))).containing(at - from);
  if (!seg) return at;
  const start = from + seg.index;
  if (start === at) return at;
  return forward ? start + seg.segment.length : start;
}

// How a check is listed: up to 14 characters before it ("…" in front when cut), the stretch, and up
// to 14 after it ("…" behind when cut); a cut falls between whole letters with their signs.
export function check_context(text: string, check: Pick<Check, 'start' | 'end'>): { before: string; stretch: string; after: string } {
  const from = Math.min(check.start, cluster_edge(text, Math.max(0, check.start - CONTEXT), true));
  const to = Math.max(check.end, cluster_edge(text, Math.min(text.length, check.end + CONTEXT), false));
  return {
    before: (from > 0 ? '…' : '') + text.slice(from, check.start),
    stretch: text.slice(check.start, check.end),
    after: text.slice(check.end, to) + (to < text.length ? '…' : ''),
  };
}

// Applies a check's fix only while the text still reads the stretch the check found there;
// null when it has no fix or the text has changed.
export function fix_if_unchanged(text: string, check: Check, stretch: string): string | null {
  if (check.fix === undefined || text.slice(check.start, check.end) !== stretch) return null;
  return apply_fix(text, check);
}
