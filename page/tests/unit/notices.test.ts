// Notices under a fake clock.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dismiss, notices, notify, NOTICE_LIFE_MS, show_error } from '../../src/lib/state.svelte';

describe('notices', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    notices.list.splice(0);
  });
  afterEach(() => vi.useRealTimers());

  it('each notice lives 8 s; the close button removes it at once', () => {
    const a = notify('info', 'status.captured', { title: 'A' });
    vi.advanceTimersByTime(3_000);
    const b = notify('error', 'err.vault.none');
    expect(notices.list.map((n) => n.id)).toEqual([a, b]);
    expect(b).toBeGreaterThan(a);
    vi.advanceTimersByTime(NOTICE_LIFE_MS - 3_000 - 1);
    expect(notices.list).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(notices.list.map((n) => n.id)).toEqual([b]);
    dismiss(b);
    expect(notices.list).toHaveLength(0);
    vi.advanceTimersByTime(NOTICE_LIFE_MS);
    expect(notices.list).toHaveLength(0);
  });

  it.each([
    ['the same text again', ['info', 'status.key_saved_for', { service: 'OpenAI' }], 1],
    ['another service', ['info', 'status.key_saved_for', { service: 'Google Cloud' }], 2],
    ['another kind', ['error', 'status.key_saved_for', { service: 'OpenAI' }], 2],
  ] as const)('a notice repeating the one shown replaces it, with a fresh life: %s', (_, [kind, key, params], count) => {
    notify('info', 'status.key_saved_for', { service: 'OpenAI' });
    vi.advanceTimersByTime(5_000);
    const second = notify(kind, key, { ...params });
    expect(notices.list).toHaveLength(count);
    expect(notices.list.at(-1)!.id).toBe(second);
    vi.advanceTimersByTime(NOTICE_LIFE_MS - 5_000);
    expect(notices.list.map((n) => n.id)).toEqual([second]);
    vi.advanceTimersByTime(5_000);
    expect(notices.list).toHaveLength(0);
  });

  it.each([
    [{ code: 'err.note.write', params: { path: 'a.md', reason: 'full' }, message: 'm' }, 'err.note.write', { path: 'a.md', reason: 'full' }],
    ['Command x not found', 'err.unknown', {}],
  ])('show_error keeps the code and parameters: %j', (value, key, params) => {
    show_error(value);
    expect(notices.list.at(-1)).toMatchObject({ kind: 'error', key, params });
  });
});
