// The page's shared state: the language, the open vault, capture information, AI activity, the
// panels, and the notices. One object each, read by every component.
import tables from '@messages';
import { translate, type Locale, type Params } from './i18n';
import { normalise_error, type CommandError } from './errors';

export interface VaultChoice {
  path: string;
  name: string;
}
export interface CaptureInfo {
  shortcut: string;
  active: boolean;
  showing: boolean;
}

export const ui = $state({
  locale: 'bn' as Locale,
  ready: false,
  vault: null as VaultChoice | null,
  capture: null as CaptureInfo | null,
  sent: 0,
  local: 0,
  local_provider: true,
});

// Keeps the root element's language with the page's.
export function set_locale_now(locale: Locale) {
  ui.locale = locale;
  if (typeof document !== 'undefined') document.documentElement.lang = locale;
}

export function t(key: string, params?: Params): string {
  return translate(tables, ui.locale, key, params);
}

export const panels = $state({
  ask: false,
  review: false,
  scan: false,
  audio: false,
  settings: false,
  manual: false,
  tour: false,
  settingsTab: 'ai',
});

export function open_settings(tab: string) {
  panels.settingsTab = tab;
  panels.settings = true;
}

export interface Notice {
  id: number;
  kind: 'info' | 'error';
  key: string;
  params: Params;
}

export const NOTICE_LIFE_MS = 8000;
export const notices = $state({ list: [] as Notice[] });
let next_notice = 1;

// A notice that says again what one on screen says takes its place, with a fresh life.
export function notify(kind: 'info' | 'error', key: string, params: Params = {}) {
  const id = next_notice++;
  const same = (n: Notice) => n.kind === kind && n.key === key && JSON.stringify(n.params) === JSON.stringify(params);
  const shown = notices.list.findIndex(same);
  if (shown >= 0) notices.list.splice(shown, 1);
  notices.list.push({ id, kind, key, params });
  setTimeout(() => dismiss(id), NOTICE_LIFE_MS);
  return id;
}

export function dismiss(id: number) {
  const i = notices.list.findIndex((n) => n.id === id);
  if (i >= 0) notices.list.splice(i, 1);
}

export function error_of(value: unknown): CommandError {
  return normalise_error(value, (k) => t(k));
}

export function show_error(value: unknown) {
  const e = error_of(value);
  notify('error', e.code, e.params);
}

// What the workspace offers the panels (answers, reviews, filing): set while the workspace is shown.
export const workspace: {
  open_note_at?: (path: string, text: string) => Promise<void>;
  open_note?: (path: string) => Promise<void>;
  flush?: () => Promise<void>;
  reload?: () => Promise<void>;
} = {};
// The same object as `window.__workspace`, for the end-to-end tests to drive these entry points.
if (typeof window !== 'undefined') (window as unknown as { __workspace?: typeof workspace }).__workspace = workspace;

// The live recording as the header's badge shows it; the audio panel's status poll keeps it (null
// when no recording runs).
export const recording = $state({ status: null as null | { seconds: number; paused: boolean } });
