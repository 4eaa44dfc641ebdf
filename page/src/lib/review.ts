// Review panel and filing bar logic: note numbers of a weekly review resolved against its notes list
// (a number past the list gives no chip), the tags field of a filing, and the debounce of the
// overview after vault changes.

export interface NoteLink { path: string; title: string }
export interface WeeklyReview {
  summary: string;
  themes: { title: string; text: string; notes: number[] }[];
  tasks: { text: string; note: number }[];
  links: { from: number; to: number; reason: string }[];
}
export interface ReviewAnswer { review: WeeklyReview; notes: NoteLink[]; left_out: number }
export interface WikiDraft {
  title: string;
  body: string;
  conflicts: { about: string; first: { note: NoteLink; quote: string }; second: { note: NoteLink; quote: string } }[];
  sources: NoteLink[];
  existing: boolean;
}
export interface FilingProposal { title: string; folder: string; tags: string[]; reason: string }

export const OVERVIEW_DELAY_MS = 400;

export function note_at(notes: NoteLink[], n: number): NoteLink | null {
  return Number.isInteger(n) && n >= 0 && n < notes.length ? notes[n] : null;
}

export function theme_notes(answer: ReviewAnswer, numbers: number[]): NoteLink[] {
  return numbers.map((n) => note_at(answer.notes, n)).filter((x): x is NoteLink => x !== null);
}

// A link idea is shown only when both of its notes exist.
export function link_ideas(answer: ReviewAnswer): { from: NoteLink; to: NoteLink; reason: string; index: number }[] {
  const out: { from: NoteLink; to: NoteLink; reason: string; index: number }[] = [];
  answer.review.links.forEach((l, index) => {
    const from = note_at(answer.notes, l.from), to = note_at(answer.notes, l.to);
    if (from && to) out.push({ from, to, reason: l.reason, index });
  });
  return out;
}

// The tags field of the filing form: split at ",", trimmed, empties and repeats dropped.
export function filing_tags(field: string): string[] {
  const out: string[] = [];
  for (const raw of field.split(',')) {
    const tag = raw.trim();
    if (tag && !out.includes(tag)) out.push(tag);
  }
  return out;
}

export const in_inbox = (path: string) => path.startsWith('00-inbox/');
export const top_folder = (path: string) => path.split('/')[0];

// The folders a note may be filed into: every folder but the note's own top folder.
export function filing_folders<T extends { path: string }>(folders: T[], note_path: string): T[] {
  const top = top_folder(note_path);
  return folders.filter((f) => f.path !== top && !f.path.startsWith(top + '/'));
}
