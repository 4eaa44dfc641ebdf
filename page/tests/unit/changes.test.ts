// The marks a scan's text can draw.
import { describe, expect, it } from 'vitest';
import { drawable_marks, type Mark } from '../../src/lib/changes';

describe('marks on the text', () => {
  const m = (start: number, end: number): Mark => ({ start, end, kind: 'doubt', active: false });
  it('skips overlapping, empty and overrunning marks, in order of start', () => {
    expect(drawable_marks([m(6, 8), m(0, 3), m(2, 5), m(4, 4), m(9, 12)], 10).map((x) => [x.start, x.end])).toEqual([
      [0, 3],
      [6, 8],
    ]);
  });
});
