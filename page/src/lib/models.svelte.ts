// The models store: the catalogue with each model's state, kept current from `models_info` and the
// "models" event. Started once per window and never stopped.
import { invoke, listen } from './native';
import { notify, show_error } from './state.svelte';

export type ModelState = 'installed' | 'downloading' | 'waiting' | 'missing';
export interface ModelEntry {
  id: string;
  kind: string;
  language: string | null;
  name: string;
  present: number;
  total: number;
  state: ModelState;
}

export const MODEL_IDS = [
  'search',
  'ai',
  'handwriting',
  'dictation-bn',
  'dictation-en',
  'scan-bn',
  'scan-en',
  'voice-bn',
  'voice-en',
];

const DONE_NOTICE: Record<string, string> = {
  search: 'status.search_model_downloaded',
  ai: 'status.model_downloaded',
  handwriting: 'status.handwriting_model_downloaded',
  dictation: 'status.dictation_model_downloaded',
  scan: 'status.scan_model_downloaded',
  voice: 'status.voice_model_downloaded',
};

export const models = $state({ list: [] as ModelEntry[], loaded: false });

export function model(id: string): ModelEntry | undefined {
  return models.list.find((m) => m.id === id);
}

export function busy(): boolean {
  return models.list.some((m) => m.state === 'downloading' || m.state === 'waiting');
}

// The share of the models downloading or waiting, floored to a whole percent; null when none.
export function download_percent(): number | null {
  let present = 0;
  let total = 0;
  for (const m of models.list)
    if (m.state === 'downloading' || m.state === 'waiting') {
      present += m.present;
      total += m.total;
    }
  return total > 0 ? Math.floor((100 * present) / total) : null;
}

export async function refresh_models() {
  try {
    const info = await invoke<{ models: ModelEntry[] }>('models_info');
    models.list = info.models;
    models.loaded = true;
  } catch (e) {
    show_error(e);
  }
}

let started = false;
export function start_models() {
  if (started) return;
  started = true;
  void refresh_models();
  window.addEventListener('focus', () => {
    if (!busy()) void refresh_models();
  });
  void listen<{ kind: string; id?: string; present?: number; total?: number; error?: unknown }>('models', (e) => {
    if (e.kind === 'progress') {
      const m = model(e.id ?? '');
      if (m) {
        m.present = e.present ?? m.present;
        m.state = 'downloading';
      }
      return;
    }
    if (e.kind === 'done') {
      const kind = model(e.id ?? '')?.kind ?? e.id ?? '';
      const key = DONE_NOTICE[kind] ?? DONE_NOTICE[(e.id ?? '').split('-')[0]];
      if (key) notify('info', key);
    } else if (e.kind === 'failed') show_error(e.error);
    else if (e.kind === 'stopped') notify('info', 'status.models_stopped');
    void refresh_models();
  });
}

export async function download(ids: string[]) {
  try {
    await invoke('download_models', { ids });
  } catch (e) {
    show_error(e);
  }
  await refresh_models();
}

export async function stop_download() {
  try {
    await invoke('stop_models_download');
  } catch (e) {
    show_error(e);
  }
  await refresh_models();
}

export async function delete_model(id: string) {
  try {
    const info = await invoke<{ models: ModelEntry[] }>('delete_model', { id });
    models.list = info.models;
    notify('info', 'status.model_deleted');
  } catch (e) {
    show_error(e);
  }
}
