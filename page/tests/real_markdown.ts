// Real Markdown files nobody here wrote: the READMEs and documentation of the packages in the build
// root (/usr/share/doc), with their autolinks, linked pictures, HTML, CRLF and front matter. A spread
// of `count` of them across the folder, each below `max_bytes`, read as UTF-8 (files that are not
// are left out). None where the folder is missing, so the tests that use them skip.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';

export function real_markdown(count: number, max_bytes: number): { name: string; text: string }[] {
  const root = '/usr/share/doc';
  const paths: string[] = [];
  const walk = (dir: string, depth: number) => {
    let names: string[] = [];
    try {
      names = readdirSync(dir).sort();
    } catch {
      return;
    }
    for (const n of names) {
      const p = join(dir, n);
      try {
        const st = statSync(p);
        if (st.isDirectory() && depth < 3) walk(p, depth + 1);
        else if (st.isFile() && /\.(md|markdown)(\.gz)?$/i.test(n) && st.size < max_bytes) paths.push(p);
      } catch {
        // A dangling link: not a note.
      }
    }
  };
  if (existsSync(root)) walk(root, 0);
  const step = Math.max(1, paths.length / count);
  const out: { name: string; text: string }[] = [];
  for (let i = 0; i < paths.length; i += step) {
    const p = paths[Math.floor(i)];
    const bytes = readFileSync(p);
    const text = new TextDecoder().decode(p.endsWith('.gz') ? gunzipSync(bytes) : bytes);
    if (!text.includes('\uFFFD')) out.push({ name: p, text });
  }
  return out;
}
