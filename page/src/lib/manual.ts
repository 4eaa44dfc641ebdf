// The program's manual as the page bundles it: one Markdown file per chapter and language under
// src/manual/<language>/<id>.md, and its drawings as ready SVG files src/manual/diagrams/<name>.<language>.svg.
// Invariants: each language's chapters are ordered by file name; a chapter's title is the text of its
// first line that starts with "# "; bodies have "\n" line ends only. The drawings are the page's own
// files (never a note's), so the view may insert them as markup.
import type { Locale } from './i18n';
import { chapter_title, type Chapter } from './help';

declare global {
  interface ImportMeta {
    glob(pattern: string, options: { query: string; import: string; eager: true }): Record<string, unknown>;
  }
}

const FILES = import.meta.glob('../manual/*/*.md', { query: '?raw', import: 'default', eager: true });
const DRAWINGS = import.meta.glob('../manual/diagrams/*.svg', { query: '?raw', import: 'default', eager: true });

export const LANGUAGES: readonly Locale[] = ['bn', 'en'];

// The chapters of one language from a map of file paths ("…/<language>/<id>.md") to their texts.
export function chapters_from(files: Record<string, unknown>, language: Locale): Chapter[] {
  const out: Chapter[] = [];
  for (const [path, text] of Object.entries(files)) {
    const m = /(?:^|\/)([^/]+)\/([^/]+)\.md$/.exec(path);
    if (!m || m[1] !== language) continue;
    const body = String(text).replace(/\r\n?/g, '\n');
    out.push({ id: m[2], title: chapter_title(body), body });
  }
  return out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export const MANUAL: Record<Locale, Chapter[]> = {
  bn: chapters_from(FILES, 'bn'),
  en: chapters_from(FILES, 'en'),
};

// The name of the drawing a chapter's picture source names ("diagrams/<name>.svg"), or null.
export function drawing_name(src: string): string | null {
  const m = /^(?:\.\/)?diagrams\/([A-Za-z0-9_-]+)\.svg$/.exec(src.trim());
  return m ? m[1] : null;
}

// The SVG markup of a chapter's picture in the given language, or null when there is none.
export function drawing(src: string, language: Locale): string | null {
  const name = drawing_name(src);
  if (!name) return null;
  const svg = DRAWINGS[`../manual/diagrams/${name}.${language}.svg`];
  return typeof svg === 'string' ? svg : null;
}

// The names of every bundled drawing file ("<name>.<language>"), for the manual's checks.
export function drawing_files(): string[] {
  return Object.keys(DRAWINGS).map((p) => p.replace(/^.*\//, '').replace(/\.svg$/, '')).sort();
}
