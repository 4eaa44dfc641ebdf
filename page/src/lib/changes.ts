// Comparing a text with its corrected form word by word, applying one change at a time to a text
// that may have been edited since, and finding a scan's doubtful words in its text. Positions are
// UTF-16 offsets into the texts the functions were given.
import { locate_change } from './media';

export interface Change {
  start: number;
  end: number;
  before: string;
  after: string;
}

function tokens(text: string): string[] {
  return text.match(/\s+|\S+/gu) ?? [];
}

const blank = (s: string) => s.trim() === '';

export function word_changes(old_text: string, corrected: string): Change[] {
  const a = tokens(old_text);
  const b = tokens(corrected);
  // lcs[i][j]: the longest common token sequence of a[i..] and b[j..].
  const lcs: number[][] = Array.from({ length: a.length + 1 }, () => new Array<number>(b.length + 1).fill(0));
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--) lcs[i][j] = a[i] === b[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
  const raw: Change[] = [];
  let i = 0;
  let j = 0;
  let pos = 0;
  let open: Change | null = null;
  const close = () => {
    if (open && open.before !== open.after) raw.push(open);
    open = null;
  };
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      close();
      pos += a[i].length;
      i++;
      j++;
      continue;
    }
    open ??= { start: pos, end: pos, before: '', after: '' };
    if (j < b.length && (i >= a.length || lcs[i][j + 1] >= lcs[i + 1][j])) {
      open.after += b[j++];
    } else {
      open.before += a[i];
      pos += a[i].length;
      open.end = pos;
      i++;
    }
  }
  close();
  // A pure insertion or deletion right after another change, only white space between: one change.
  const merged: Change[] = [];
  for (const c of raw) {
    const last = merged[merged.length - 1];
    if (last) {
      const gap = old_text.slice(last.end, c.start);
      if (blank(gap) && (last.before === '' || last.after === '' || c.before === '' || c.after === '')) {
        last.before += gap + c.before;
        last.after += gap + c.after;
        last.end = c.end;
        continue;
      }
    }
    merged.push({ ...c });
  }
  for (const c of merged) {
    while (c.before && c.after && c.before[0] === c.after[0] && /\s/u.test(c.before[0])) {
      c.before = c.before.slice(1);
      c.after = c.after.slice(1);
      c.start++;
    }
    while (c.before && c.after && c.before.at(-1) === c.after.at(-1) && /\s/u.test(c.before.at(-1)!)) {
      c.before = c.before.slice(0, -1);
      c.after = c.after.slice(0, -1);
      c.end--;
    }
  }
  return merged.filter((c) => c.before !== c.after);
}

// The text with the change applied, or null when it cannot be placed.
export function apply_change(text: string, change: Change, shift: number): string | null {
  const at = locate_change(text, change, shift);
  if (at === null) return null;
  return text.slice(0, at) + change.after + text.slice(at + change.before.length);
}

export interface DoubtMatch {
  doubt: number;
  start: number;
  end: number;
}

const WORDISH = /[\p{L}\p{M}\p{N}]/u;

// Each doubt's word sought from the end of the previous match on, standing alone (no letter, mark
// or number just before or after it); a doubt not found so is skipped.
export function locate_doubts(text: string, doubts: { word: string }[]): DoubtMatch[] {
  const out: DoubtMatch[] = [];
  let from = 0;
  doubts.forEach((d, n) => {
    const word = d.word.normalize('NFC');
    if (!word) return;
    for (let at = text.indexOf(word, from); at >= 0; at = text.indexOf(word, at + 1)) {
      const before = at > 0 ? text[at - 1] : '';
      const after = text[at + word.length] ?? '';
      if ((before && WORDISH.test(before)) || (after && WORDISH.test(after))) continue;
      out.push({ doubt: n, start: at, end: at + word.length });
      from = at + word.length;
      return;
    }
  });
  return out;
}

export interface Mark {
  start: number;
  end: number;
  kind: 'proposal' | 'slip' | 'doubt';
  active: boolean;
}

// The marks the text's mirror can draw: in order of start, skipping one that overlaps the one
// before it, is empty, or runs past the text.
export function drawable_marks(marks: Mark[], length: number): Mark[] {
  const sorted = [...marks].sort((x, y) => x.start - y.start);
  const out: Mark[] = [];
  let end = 0;
  for (const m of sorted) {
    if (m.start < end || m.end <= m.start || m.end > length || m.start < 0) continue;
    out.push(m);
    end = m.end;
  }
  return out;
}
