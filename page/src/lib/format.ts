// Small text rules of the page: sizes, tags, word counts, web addresses, folder labels, clocks and
// moments.
import { format_number, type Locale } from './i18n';

// Gigabytes with one decimal from 1,000,000,000 bytes on, else whole megabytes (at least 1).
export function format_size(bytes: number, locale: Locale): string {
  const nf = (n: number, digits: number) =>
    new Intl.NumberFormat(locale === 'bn' ? 'bn-BD' : 'en-US', {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    }).format(n);
  if (bytes >= 1_000_000_000) return nf(Math.floor(bytes / 100_000_000) / 10, 1) + ' GB';
  return format_number(Math.max(1, Math.round(bytes / 1_000_000)), locale) + ' MB';
}

// The tags field split at commas, each trimmed, empty ones dropped; repeats are kept.
export function split_tags(text: string): string[] {
  return text
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t.length > 0);
}

// Pieces between runs of white space, em and en dashes, slashes and vertical bars that hold a
// letter or a digit.
export function word_count(text: string): number {
  let n = 0;
  for (const piece of text.split(/[\s\u2014\u2013/|]+/u)) if (/[\p{L}\p{N}]/u.test(piece)) n++;
  return n;
}

// A plain or secure web scheme, "://", at least one more character, and no white space at all.
export function is_web_address(text: string): boolean {
  const t = text.trim();
  return /^https?:\/\/\S+$/iu.test(t) && !/\s/u.test(t);
}

export const TOP_FOLDERS: Record<string, string> = {
  '00-inbox': 'inbox',
  '01-daily': 'daily',
  '02-notes': 'notes',
  '03-projects': 'projects',
  '04-sources': 'sources',
  '05-wiki': 'wiki',
};

// A folder's label: the labels of its path's parts joined with " › " (top folders by their key).
export function folder_label(path: string, t: (key: string) => string): string {
  return path
    .split('/')
    .filter((p) => p.length > 0)
    .map((part, i) => (i === 0 && TOP_FOLDERS[part] ? t('ui.folder.' + TOP_FOLDERS[part]) : part))
    .join(' › ');
}

export function parent_folder(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function note_name(path: string): string {
  const base = path.slice(path.lastIndexOf('/') + 1);
  return base.endsWith('.md') ? base.slice(0, -3) : base;
}

// A duration as a clock, "m:ss" or "h:mm:ss", in the language's digits.
export function format_clock(seconds: number, locale: Locale): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const tag = locale === 'bn' ? 'bn-BD' : 'en-US';
  const two = new Intl.NumberFormat(tag, { minimumIntegerDigits: 2, useGrouping: false });
  const one = new Intl.NumberFormat(tag, { useGrouping: false });
  return h > 0 ? `${one.format(h)}:${two.format(m)}:${two.format(s)}` : `${one.format(m)}:${two.format(s)}`;
}

// A moment as every list and title of the page writes it: the day, the month's name and the year,
// and the time of day on a 24-hour clock, two digits each with "." between them (and the seconds
// when asked), all in the language's digits. The recordings' titles take the same two parts.
export function moment_parts(when: Date, locale: Locale, seconds = false): { date: string; time: string } {
  const tag = locale === 'bn' ? 'bn-BD' : 'en-GB';
  const date = new Intl.DateTimeFormat(tag, { day: 'numeric', month: 'long', year: 'numeric' }).format(when);
  const two = new Intl.NumberFormat(tag, { minimumIntegerDigits: 2, useGrouping: false });
  const parts = [when.getHours(), when.getMinutes(), ...(seconds ? [when.getSeconds()] : [])];
  return { date, time: parts.map((n) => two.format(n)).join('.') };
}

export function format_moment(when: Date, locale: Locale, seconds = false): string {
  const { date, time } = moment_parts(when, locale, seconds);
  return `${date}, ${time}`;
}
