// The marks a scan's text mirror draws over the text: proposals, slips and doubtful words. The word
// comparison, the placing of a change and the doubt location they come from live in checks.ts.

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
