// The manual's text logic: its own search (snippets around the first found word), the passages the
// help panel chooses for a question (cut at headings and at 760 characters, scored by idf with a
// title bonus), and the clean-up of a help answer's text (blanks before marks, the danda rule).

export interface Chapter { id: string; title: string; body: string }
export interface Passage { chapter: string; heading: string; section: number; title: string; text: string }
export interface ManualHit { chapter: string; title: string; snippet: string; word: string; matched: number; uses: number }

export const PASSAGE_MAX = 760;
export const PASSAGES_CHOSEN = 4;
const BN = /[\u0980-\u09FF]/;

export function chapter_title(body: string): string {
  const line = body.split('\n').find((l) => l.startsWith('# '));
  return line ? line.slice(2).trim() : '';
}

export function plain_text(body: string): string {
  return body.replace(/#+/g, '').replace(/\*\*/g, '').replace(/\s+/g, ' ').trim();
}

// Manual search: the field's words, composed and lower case, longer than one character, once each.
export function search_words(field: string): string[] {
  const out: string[] = [];
  for (const w of field.normalize('NFC').toLowerCase().split(/\s+/)) if ([...w].length > 1 && !out.includes(w)) out.push(w);
  return out;
}

export function manual_search(chapters: Chapter[], field: string): ManualHit[] {
  const words = search_words(field);
  if (!words.length) return [];
  const hits: ManualHit[] = [];
  for (const ch of chapters) {
    const text = plain_text(ch.body);
    const low = text.normalize('NFC').toLowerCase();
    let first = -1, first_word = '', matched = 0, uses = 0;
    for (const w of words) {
      const at = low.indexOf(w);
      if (at < 0) continue;
      matched++;
      for (let p = at; p >= 0; p = low.indexOf(w, p + w.length)) uses++;
      if (first < 0 || at < first) [first, first_word] = [at, w];
    }
    if (!matched) continue;
    let start = Math.max(0, first - 30);
    if (start > 0) {
      const blank = text.indexOf(' ', start);
      if (blank >= 0 && blank < first) start = blank + 1;
    }
    const end = Math.min(text.length, first + 90);
    const snippet = (start > 0 ? '…' : '') + text.slice(start, end) + (end < text.length ? '…' : '');
    hits.push({ chapter: ch.id, title: ch.title, snippet, word: text.slice(first, first + first_word.length), matched, uses });
  }
  return hits.sort((a, b) => b.matched - a.matched || b.uses - a.uses);
}

// Cuts a long block at sentence ends into pieces of at most `max` characters.
export function cut_sentences(block: string, max = PASSAGE_MAX): string[] {
  const sentences = block.split(/(?<=[.।?!])\s+/);
  const out: string[] = [];
  let cur = '';
  for (const s of sentences) {
    const joined = cur ? cur + ' ' + s : s;
    if (joined.length <= max) cur = joined;
    else {
      if (cur) out.push(cur);
      // A sentence longer than the limit alone is cut hard.
      let rest = s;
      while (rest.length > max) {
        out.push(rest.slice(0, max));
        rest = rest.slice(max);
      }
      cur = rest;
    }
  }
  if (cur) out.push(cur);
  return out;
}

export function chapter_passages(ch: Chapter): Passage[] {
  const out: Passage[] = [];
  let heading = '', section = 0, gathered: string[] = [];
  const title = () => (heading ? `${ch.title} > ${heading}` : ch.title);
  const end = () => {
    const text = gathered.join('\n\n').trim();
    if (text) out.push({ chapter: ch.id, heading, section, title: title(), text });
    gathered = [];
  };
  for (const raw of ch.body.replace(/\r\n?/g, '\n').split(/\n\s*\n/)) {
    const block = raw.trim();
    if (!block) continue;
    const lines = block.split('\n');
    const hl = block.startsWith('#') ? lines.findIndex((l) => /^#{1,3}\s/.test(l)) : -1;
    if (hl >= 0) {
      end();
      const m = /^(#{1,3})\s+(.*)$/.exec(lines[hl])!;
      if (m[1].length === 1) heading = '';
      else {
        heading = m[2].trim();
        section++;
      }
      const rest = lines.slice(hl + 1).join('\n').trim();
      if (rest) gathered.push(rest);
      continue;
    }
    const text = block.replace(/!\[[^\]]*\]\([^)]*\)/g, '').replace(/\*\*/g, '').trim();
    if (!text) continue;
    if (text.length > PASSAGE_MAX) {
      end();
      for (const piece of cut_sentences(text)) {
        gathered = [piece];
        end();
      }
      continue;
    }
    const size = gathered.reduce((n, g) => n + g.length + 2, 0) + text.length;
    if (gathered.length && size > PASSAGE_MAX) end();
    gathered.push(text);
  }
  end();
  return out;
}

const LOAN_WORDS: [string, string][] = [
  ['ইলেভেনল্যাবস', 'elevenlabs'], ['ইলেভেন', 'elevenlabs'], ['গুগল', 'google'], ['ওপেনএআই', 'openai'],
  ['ক্লড', 'claude'], ['এপিআই', 'api'], ['পিডিএফ', 'pdf'], ['এআই', 'ai'],
];

export function text_words(text: string): string[] {
  return text.normalize('NFC').toLowerCase().split(/[^\p{L}\p{M}\p{N}]+/u).filter((w) => [...w].length > 1)
    .map((w) => LOAN_WORDS.find(([bn]) => w.startsWith(bn))?.[1] ?? w);
}

export const STOP_WORDS = new Set([
  'the', 'a', 'an', 'and', 'or', 'of', 'to', 'in', 'on', 'for', 'is', 'are', 'be', 'can', 'how', 'what', 'why', 'when', 'where',
  'which', 'who', 'does', 'do', 'i', 'my', 'it', 'this', 'that', 'with', 'from', 'by', 'not', 'no', 'feature', 'features', 'use',
  'using', 'zarni', 'জারনি', 'জারনিয়', 'জারনির',
  'কী', 'কি', 'কেন', 'কীভাবে', 'কিভাবে', 'কোথায়', 'কখন', 'কোন', 'কোনো', 'কে', 'আর', 'ও', 'এ', 'এই', 'সেই', 'যে', 'না', 'হয়',
  'হবে', 'করে', 'করব', 'করবো', 'করতে', 'করা', 'যায়', 'আমি', 'আমার', 'কিছু', 'জন্য', 'দিয়ে', 'থেকে', 'ফিচার',
].map((w) => w.normalize('NFC')));

const GROUPS: [string[], string[]][] = [
  [['upload', 'আপলোড', 'import', 'ইমপোর্ট', 'add'], ['bring', 'আনুন', 'import']],
  [['document', 'documents', 'ডকুমেন্ট', 'নথি'], ['pdf', 'word', 'file', 'ফাইল']],
];

export function query_words(question: string): string[] {
  const words = text_words(question).filter((w) => !STOP_WORDS.has(w));
  const out = [...words];
  for (const [starts, added] of GROUPS) if (words.some((w) => starts.some((s) => w.startsWith(s)))) out.push(...added);
  return [...new Set(out)];
}

export function question_language(question: string, page: 'bn' | 'en'): 'bn' | 'en' {
  let bn = 0, en = 0;
  for (const w of question.split(/\s+/)) {
    if (BN.test(w)) bn++;
    if (/[A-Za-z]/.test(w)) en++;
  }
  if (!bn && !en) return page;
  return bn >= en ? 'bn' : 'en';
}

export function words_match(a: string, b: string): boolean {
  if (a === b) return true;
  return [...a].length >= 3 && [...b].length >= 3 && (a.startsWith(b) || b.startsWith(a));
}

export function score_passages(passages: Passage[], query: string[]): { passage: Passage; score: number }[] {
  const n = passages.length;
  const words = passages.map((p) => ({ title: text_words(p.title), all: [...text_words(p.title), ...text_words(p.text)] }));
  const has = (list: string[], q: string) => list.some((w) => words_match(w, q));
  const idf = query.map((q) => Math.log(1 + n / (1 + words.filter((w) => has(w.all, q)).length)));
  return passages.map((passage, k) => {
    let score = 0;
    query.forEach((q, i) => {
      if (has(words[k].all, q)) score += idf[i];
      if (has(words[k].title, q)) score += idf[i] / 2;
    });
    if (passage.chapter.includes('example')) score *= 0.6;
    return { passage, score };
  });
}

function choose_in(passages: Passage[], query: string[]): Passage[] {
  return score_passages(passages, query).filter((s) => s.score > 0).sort((a, b) => b.score - a.score)
    .slice(0, PASSAGES_CHOSEN).map((s) => s.passage);
}

// The passages sent with a help question: those of the question's language, else the other's.
export function choose_passages(question: string, page: 'bn' | 'en', manual: Record<'bn' | 'en', Chapter[]>): Passage[] {
  const query = query_words(question);
  if (!query.length) return [];
  const lang = question_language(question, page);
  const first = choose_in(manual[lang].flatMap(chapter_passages), query);
  if (first.length) return first;
  return choose_in(manual[lang === 'bn' ? 'en' : 'bn'].flatMap(chapter_passages), query);
}

// The help answer as paragraphs: no blank before a mark, a "." after Bengali text becomes "।".
export function clean_answer(text: string): string[] {
  return text.split(/\n[ \t]*\n/).map((p) =>
    p.replace(/[ \t]+(?=[।.,;:?!])/g, '').replace(/(?<=[\u0980-\u09FF»”)])\.(?=\s|$)/g, '।').trim(),
  ).filter((p) => p);
}

// The passages a finished help answer cites: ascending numbers, one per title.
export function cited_passages(sources: number[], passages: { title: string }[]): number[] {
  const out: number[] = [];
  const titles = new Set<string>();
  for (const n of [...new Set(sources)].sort((a, b) => a - b)) {
    const p = passages[n];
    if (!p || titles.has(p.title)) continue;
    titles.add(p.title);
    out.push(n);
  }
  return out;
}

// One help question and its streamed answer ("help-event" for the turn's id).
export type HelpPhase = 'thinking' | 'writing' | 'done' | 'nothing' | 'cancelled' | 'failed';
export interface HelpBlock { block: number; text: string; sources: number[] }
export interface HelpTurn { id: number; question: string; passages: Passage[]; blocks: HelpBlock[]; state: HelpPhase; error: unknown }
export interface HelpEvent { id: number; kind: string; block?: number; text?: string; source?: number; end?: string; error?: unknown }

export function new_turn(id: number, question: string, passages: Passage[]): HelpTurn {
  return { id, question, passages, blocks: [], state: 'thinking', error: null };
}

export function help_running(turn: HelpTurn): boolean {
  return turn.state === 'thinking' || turn.state === 'writing';
}

function block_of(turn: HelpTurn, n: number): HelpBlock {
  let b = turn.blocks.find((x) => x.block === n);
  if (!b) {
    b = { block: n, text: '', sources: [] };
    turn.blocks.push(b);
    turn.blocks.sort((x, y) => x.block - y.block);
    b = turn.blocks.find((x) => x.block === n)!;
  }
  return b;
}

// Applies an event to its turn; events of another id, and any after the turn ended, change nothing.
export function help_event(turn: HelpTurn, e: HelpEvent): void {
  if (e.id !== turn.id || !help_running(turn)) return;
  if (e.kind === 'text') {
    turn.state = 'writing';
    block_of(turn, e.block ?? 0).text += e.text ?? '';
  } else if (e.kind === 'citation') {
    const b = block_of(turn, e.block ?? 0);
    if (typeof e.source === 'number' && !b.sources.includes(e.source)) b.sources.push(e.source);
  } else if (e.kind === 'done') {
    turn.state = e.end === 'nothing' ? 'nothing' : e.end === 'cancelled' ? 'cancelled' : 'done';
  } else {
    turn.state = 'failed';
    turn.error = e.error ?? null;
  }
}

// The answer as it is shown: every block's text in order, as cleaned-up paragraphs.
export function turn_paragraphs(turn: HelpTurn): string[] {
  return clean_answer(turn.blocks.map((b) => b.text).join(''));
}

// The passages the answer cites, for its source buttons.
export function turn_citations(turn: HelpTurn): Passage[] {
  return cited_passages(turn.blocks.flatMap((b) => b.sources), turn.passages).map((n) => turn.passages[n]);
}
