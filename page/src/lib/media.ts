// Small number rules of the sound, scan and book panels: meters, minute counts, the book's target
// field and percentage, chapter moves, and where a proposed change lies in an edited text.

// The dictation meter: level × 500, the recording meter: level × 250; rounded, at most 100 (%).
export function meter_percent(level: number, scale: 500 | 250): number {
  if (!Number.isFinite(level) || level <= 0) return 0;
  return Math.min(100, Math.round(level * scale));
}

// Minutes announced before sending a recording: at least one, else whole minutes rounded up.
export function minute_count(seconds: number): number {
  return Math.max(1, Math.ceil(seconds / 60));
}

// The largest target the book file keeps (an unsigned 32-bit count).
export const TARGET_MAX = 4_294_967_295;

export type TargetValue = { ok: true; target: number | null } | { ok: false };

// The target field keeps ASCII and Bengali digits (read as their values) and is read as a whole
// number: above 0 is the target, anything else none; a number the book file cannot hold is refused.
export function parse_target(text: string): TargetValue {
  let digits = '';
  for (const c of text) {
    const cp = c.codePointAt(0) ?? 0;
    if (c >= '0' && c <= '9') digits += c;
    else if (cp >= 0x09e6 && cp <= 0x09ef) digits += String(cp - 0x09e6);
  }
  digits = digits.replace(/^0+/, '');
  if (digits === '') return { ok: true, target: null };
  if (digits.length > 10 || Number(digits) > TARGET_MAX) return { ok: false };
  return { ok: true, target: Number(digits) };
}

export function target_percent(words: number, target: number): number {
  return Math.min(100, Math.round((words / target) * 100));
}

// The list with item `i` moved by `delta` places; unchanged when the move leaves the list.
export function moved<T>(list: T[], i: number, delta: number): T[] {
  const j = i + delta;
  if (i < 0 || i >= list.length || j < 0 || j >= list.length) return list.slice();
  const out = list.slice();
  const [item] = out.splice(i, 1);
  out.splice(j, 0, item);
  return out;
}

export interface PlacedChange {
  start: number;
  before: string;
}

export const LOOK_AROUND = 40;
export const ACCEPT_WITHIN = 200;

// Where a change lies in the edited text: its start shifted by `shift` (the size changes of changes
// taken before it); that place when the text there still reads `before`; else the nearer of the
// first occurrence of `before` from 40 characters before the place and the last one up to 40 after
// it, when within 200 characters; an empty `before` at the shifted place inside the text; else none.
export function locate_change(text: string, change: PlacedChange, shift: number): number | null {
  const at = change.start + shift;
  const { before } = change;
  if (before === '') return at >= 0 && at <= text.length ? at : null;
  if (at >= 0 && text.startsWith(before, at)) return at;
  const found: number[] = [];
  const first = text.indexOf(before, Math.max(0, at - LOOK_AROUND));
  if (first >= 0) found.push(first);
  const last = text.lastIndexOf(before, Math.max(0, at + LOOK_AROUND));
  if (last >= 0) found.push(last);
  let best: number | null = null;
  for (const f of found) if (best === null || Math.abs(f - at) < Math.abs(best - at)) best = f;
  return best !== null && Math.abs(best - at) <= ACCEPT_WITHIN ? best : null;
}

// The page to show on opening a scan: the wanted one, kept inside the pages there are.
export function page_to_show(wanted: number, pages: number): number {
  return Math.max(0, Math.min(wanted, pages - 1));
}

// The address a media element plays a sound of the vault from: the sound read through its asset
// address and handed over as a blob address, which every web view's media player opens (the
// WebKitGTK one, GStreamer, opens web and blob addresses only, never a scheme of the shell's own).
// When the sound cannot be read so, the asset address itself, whose failure the player then shows.
export async function playable_sound(address: string, read: (url: string) => Promise<Response> = (u) => fetch(u)): Promise<{ url: string; blob: boolean }> {
  try {
    const answer = await read(address);
    if (!answer.ok) return { url: address, blob: false };
    return { url: URL.createObjectURL(await answer.blob()), blob: true };
  } catch {
    return { url: address, blob: false };
  }
}
