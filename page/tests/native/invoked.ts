// Reads the page's sources and answers every command name they pass to `invoke`. Each call must
// name its command with string literals in its first argument (a ternary of two names is fine), so
// that this reading sees every command the page can call; a call it cannot read is reported.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

export interface Invoked {
  names: Map<string, string[]>; // name → the files that invoke it
  unreadable: string[]; // "file: call" for calls whose name is not written out
}

function sources(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir)) {
    const p = join(dir, entry);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (/\.(ts|svelte)$/.test(entry)) out.push(p);
  }
  return out;
}

// The first argument of the call whose opening parenthesis is at `open`.
function first_argument(text: string, open: number): string {
  let depth = 0;
  let quote: string | null = null;
  for (let i = open + 1; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = null;
      continue;
    }
    if (c === "'" || c === '"' || c === '`') quote = c;
    else if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) {
      if (depth === 0) return text.slice(open + 1, i);
      depth--;
    } else if (c === ',' && depth === 0) return text.slice(open + 1, i);
  }
  return text.slice(open + 1);
}

export function invoked_commands(src: string, skip: (file: string) => boolean = () => false): Invoked {
  const names = new Map<string, string[]>();
  const unreadable: string[] = [];
  for (const file of sources(src)) {
    const rel = relative(src, file);
    if (skip(rel)) continue;
    const text = readFileSync(file, 'utf8');
    // `invoke(` or `invoke<Type>(`, but not a method (`.invoke`) nor a declaration.
    const call = /(?<![.\w])invoke\s*(?:<[^()]*?>)?\s*\(/g;
    for (let m = call.exec(text); m; m = call.exec(text)) {
      const whole = first_argument(text, m.index + m[0].length - 1);
      // In `x === 'a' ? 'b' : 'c'` the names are the branches, not what the condition compares.
      const arg = whole.includes('?') ? whole.slice(whole.indexOf('?') + 1) : whole;
      const literals = [...arg.matchAll(/'([a-z_]+)'|"([a-z_]+)"/g)].map((l) => l[1] ?? l[2]);
      const rest = arg.replace(/'[a-z_]+'|"[a-z_]+"/g, '');
      // Besides the names, only a condition choosing between them may appear: `x ? 'a' : 'b'`.
      if (!literals.length || /[`+]|\(/.test(rest)) {
        unreadable.push(`${rel}: invoke(${whole.trim()}`);
        continue;
      }
      for (const n of literals) names.set(n, [...(names.get(n) ?? []), rel]);
    }
  }
  return { names, unreadable };
}
