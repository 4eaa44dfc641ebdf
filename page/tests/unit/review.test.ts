// Weekly review answers against their notes list, and the filing form's fields.
import { describe, expect, it } from 'vitest';
import { filing_folders, filing_tags, in_inbox, link_ideas, note_at, theme_notes, type ReviewAnswer } from '../../src/lib/review';

const notes = [{ path: '02-notes/a.md', title: 'A' }, { path: '02-notes/b.md', title: 'B' }];
const answer: ReviewAnswer = {
  review: {
    summary: 's',
    themes: [{ title: 't', text: 'x', notes: [0, 5, 1, -1] }],
    tasks: [{ text: 'do', note: 9 }],
    links: [{ from: 0, to: 1, reason: 'r' }, { from: 0, to: 7, reason: 'gone' }],
  },
  notes,
  left_out: 0,
};

describe('weekly review notes', () => {
  it('numbers past the notes list give no chip and nothing else breaks', () => {
    expect(theme_notes(answer, answer.review.themes[0].notes).map((n) => n.title)).toEqual(['A', 'B']);
    expect(note_at(notes, answer.review.tasks[0].note)).toBeNull();
    expect(note_at(notes, 0.5)).toBeNull();
    expect(link_ideas(answer).map((l) => [l.from.title, l.to.title, l.index])).toEqual([['A', 'B', 0]]);
  });
});

describe('filing', () => {
  it.each([
    ['a, b ,a,, c', ['a', 'b', 'c']],
    ['  ', []],
    ['work,work', ['work']],
    ['বাজার, খরচ, বাজার', ['বাজার', 'খরচ']],
  ])('tags %j', (field, want) => {
    expect(filing_tags(field)).toEqual(want);
  });

  it('offers every folder but the note\'s own top folder, and knows inbox notes', () => {
    const folders = [{ path: '00-inbox' }, { path: '00-inbox/old' }, { path: '02-notes' }, { path: '02-notes/x' }, { path: '00-inboxes' }];
    expect(filing_folders(folders, '00-inbox/n.md').map((f) => f.path)).toEqual(['02-notes', '02-notes/x', '00-inboxes']);
    expect([in_inbox('00-inbox/n.md'), in_inbox('00-inboxes/n.md'), in_inbox('02-notes/n.md')]).toEqual([true, false, false]);
  });
});
