// The models store's derived values: the header's download share and whether a download runs.
import { describe, expect, it } from 'vitest';
import { busy, download_percent, models, type ModelEntry } from '../../src/lib/models.svelte';

const entry = (id: string, state: ModelEntry['state'], present: number, total: number): ModelEntry => ({
  id, kind: id, language: null, name: id, present, total, state,
});

describe('download share', () => {
  it.each([
    ['nothing downloading', [entry('ai', 'installed', 10, 10), entry('search', 'missing', 0, 5)], null, false],
    ['one downloading', [entry('ai', 'downloading', 1, 3), entry('search', 'installed', 5, 5)], 33, true],
    ['downloading and waiting count together', [entry('ai', 'downloading', 50, 100), entry('voice-bn', 'waiting', 0, 100)], 25, true],
    ['a waiting model of no size', [entry('ai', 'waiting', 0, 0)], null, true],
  ])('%s', (_n, list, percent, running) => {
    models.list = list;
    expect(download_percent()).toBe(percent);
    expect(busy()).toBe(running);
  });
});
