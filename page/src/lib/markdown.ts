// Markdown ⇄ editor document (the editor's JSON form), with the program's two own features:
// - the alignment comment "<!-- align: X -->" on the line directly before a paragraph or heading,
//   which becomes that block's `align` attribute and is written back the same way;
// - the note link "[[Name]]" outside code, an indivisible inline node written back as "[[Name]]".
// Raw HTML is never rendered: it is kept as an `htmlBlock` / `htmlInline` node holding its source text
// and written back unchanged. The writer's forms are fixed: "-" bullets, "*" emphasis, "**" strong,
// "---" rules, fenced code, pipe tables and "- [ ]" task items.
import MarkdownIt from 'markdown-it';
import type { Token } from 'markdown-it';

export type Align = 'left' | 'center' | 'right' | 'justify';
export const ALIGNS: readonly Align[] = ['left', 'center', 'right', 'justify'];

export interface Mark {
  type: string;
  attrs?: Record<string, unknown>;
}
export interface PMNode {
  type: string;
  attrs?: Record<string, unknown>;
  content?: PMNode[];
  marks?: Mark[];
  text?: string;
}

const ALIGN_COMMENT = /^\s*<!--\s*align:\s*(left|center|right|justify)\s*-->\s*$/;
const NOTE_LINK = /^\[\[([^[\]\n]+)\]\]/;

export function align_of_comment(html: string): Align | null {
  const m = ALIGN_COMMENT.exec(html);
  return m ? (m[1] as Align) : null;
}

type Parser = InstanceType<typeof MarkdownIt>;

function make_parser(): Parser {
  const md = new MarkdownIt('default', { html: true, linkify: false, typographer: false });
  md.inline.ruler.before('link', 'note_link', (state, silent) => {
    if (state.src.charCodeAt(state.pos) !== 0x5b || state.src.charCodeAt(state.pos + 1) !== 0x5b) return false;
    const m = NOTE_LINK.exec(state.src.slice(state.pos));
    if (!m) return false;
    if (!silent) {
      const token = state.push('note_link', '', 0);
      token.content = m[1];
    }
    state.pos += m[0].length;
    return true;
  });
  // Below its nesting limit markdown-it drops the rest of the container, text and all, and the
  // editor would save the note without it. The rest is kept as its source instead, like raw HTML,
  // so a note nested deeper than the limit opens with its words and is written back whole.
  const tokenize = md.block.tokenize.bind(md.block);
  md.block.tokenize = (state, start, end) => {
    if (state.level >= state.md.options.maxNesting) {
      const line = state.skipEmptyLines(start);
      if (line < end && state.sCount[line] >= state.blkIndent) {
        const token = state.push('html_block', '', 0);
        token.map = [line, end];
        token.content = state.getLines(line, end, state.blkIndent, true);
        state.line = end;
        return;
      }
    }
    tokenize(state, start, end);
  };
  return md;
}

let parser: Parser | null = null;

// ---------------------------------------------------------------------------------------------
// Reading

interface Cursor {
  tokens: Token[];
  i: number;
}

// A paragraph made of one inline HTML comment counts like an HTML block.
function comment_paragraph_align(tokens: Token[], i: number): Align | null {
  if (tokens[i]?.type !== 'paragraph_open') return null;
  const inline = tokens[i + 1];
  if (!inline || inline.type !== 'inline' || tokens[i + 2]?.type !== 'paragraph_close') return null;
  const kids = (inline.children ?? []).filter((k) => !(k.type === 'text' && k.content.trim() === ''));
  if (kids.length !== 1 || kids[0].type !== 'html_inline') return null;
  return align_of_comment(kids[0].content);
}

// The alignment that the block starting at i gives the next block, with the index after it.
function alignment_comment(tokens: Token[], i: number): { align: Align; next: number } | null {
  let align: Align | null = null;
  let next = i;
  if (tokens[i].type === 'html_block') {
    align = align_of_comment(tokens[i].content);
    next = i + 1;
  } else {
    align = comment_paragraph_align(tokens, i);
    next = i + 3;
  }
  if (!align) return null;
  const t = tokens[next];
  if (!t || (t.type !== 'paragraph_open' && t.type !== 'heading_open')) return null;
  if (t.type === 'paragraph_open' && comment_paragraph_align(tokens, next)) return null;
  return { align, next };
}

function inline_nodes(token: Token | undefined): PMNode[] {
  const out: PMNode[] = [];
  const marks: Mark[] = [];
  const text = (t: string, extra?: Mark) => {
    if (!t) return;
    const m = extra ? [...marks, extra] : [...marks];
    const node: PMNode = { type: 'text', text: t };
    if (m.length) node.marks = m;
    const last = out[out.length - 1];
    if (last && last.type === 'text' && same_marks(last.marks, node.marks)) last.text += t;
    else out.push(node);
  };
  const pop = (type: string) => {
    for (let k = marks.length - 1; k >= 0; k--)
      if (marks[k].type === type) {
        marks.splice(k, 1);
        return;
      }
  };
  // A text carries each mark once (the editor refuses a second bold on a bold text); emphasis
  // nested in its own kind, however deep, only counts how many are open.
  const open = new Map<string, number>();
  for (const k of token?.children ?? []) {
    const [, tag, side] = /^(.*)_(open|close)$/.exec(k.type) ?? [];
    const simple = tag === undefined ? undefined : SIMPLE_MARKS.get(tag);
    if (simple) {
      const n = open.get(simple) ?? 0;
      if (side === 'open') {
        if (n === 0) marks.push({ type: simple });
        open.set(simple, n + 1);
      } else if (n > 0) {
        if (n === 1) pop(simple);
        open.set(simple, n - 1);
      }
      continue;
    }
    switch (k.type) {
      case 'text':
        text(k.content);
        break;
      case 'softbreak':
        text(' ');
        break;
      case 'hardbreak':
        out.push({ type: 'hardBreak' });
        break;
      case 'code_inline':
        text(k.content, { type: 'code' });
        break;
      case 'link_open':
        marks.push({ type: 'link', attrs: { href: k.attrGet('href') ?? '', title: k.attrGet('title') ?? null } });
        break;
      case 'link_close':
        pop('link');
        break;
      case 'image': {
        // A picture inside a link (a linked badge, say) carries the link, and any emphasis around it.
        const image: PMNode = {
          type: 'image',
          attrs: { src: k.attrGet('src') ?? '', alt: k.content ?? '', title: k.attrGet('title') ?? null },
        };
        if (marks.length) image.marks = [...marks];
        out.push(image);
        break;
      }
      case 'note_link':
        out.push({ type: 'noteLink', attrs: { target: k.content } });
        break;
      case 'html_inline':
        out.push({ type: 'htmlInline', attrs: { html: k.content } });
        break;
      default:
        if (k.content) text(k.content);
    }
  }
  return out;
}

// markdown-it's emphasis tokens and the editor marks they stand for.
const SIMPLE_MARKS = new Map([
  ['strong', 'bold'],
  ['em', 'italic'],
  ['s', 'strike'],
]);

function same_marks(a?: Mark[], b?: Mark[]): boolean {
  return JSON.stringify(a ?? []) === JSON.stringify(b ?? []);
}

function with_content(type: string, content: PMNode[], attrs?: Record<string, unknown>): PMNode {
  const n: PMNode = { type };
  if (attrs) n.attrs = attrs;
  if (content.length) n.content = content;
  return n;
}

const TASK = /^\[([ xX])\]\s+/;

// Reads blocks until the closing token `until` (or the end). With `lines`, each block read also
// gives the source lines it came from, its alignment comment included (null when unknown).
function blocks(c: Cursor, until: string | null, lines?: ([number, number] | null)[]): PMNode[] {
  const out: PMNode[] = [];
  while (c.i < c.tokens.length) {
    const t = c.tokens[c.i];
    if (until && t.type === until) {
      c.i++;
      return out;
    }
    const comment = alignment_comment(c.tokens, c.i);
    if (comment) c.i = comment.next;
    const main = c.tokens[c.i];
    const node = block(c);
    if (!node) continue;
    if (comment) node.attrs = { ...(node.attrs ?? {}), align: comment.align };
    out.push(node);
    lines?.push(t.map && main.map ? [t.map[0], main.map[1]] : null);
  }
  return out;
}

function block(c: Cursor): PMNode | null {
  const t = c.tokens[c.i];
  switch (t.type) {
    case 'paragraph_open': {
      const inline = c.tokens[c.i + 1];
      c.i += 3;
      return with_content('paragraph', inline_nodes(inline));
    }
    case 'heading_open': {
      const inline = c.tokens[c.i + 1];
      c.i += 3;
      return with_content('heading', inline_nodes(inline), { level: Number(t.tag.slice(1)) });
    }
    case 'blockquote_open':
      c.i++;
      const inner = blocks(c, 'blockquote_close');
      return with_content('blockquote', inner.length ? inner : [{ type: 'paragraph' }]);
    case 'bullet_list_open':
    case 'ordered_list_open': {
      const ordered = t.type === 'ordered_list_open';
      const start = Number(t.attrGet('start') ?? 1);
      c.i++;
      const items = blocks(c, ordered ? 'ordered_list_close' : 'bullet_list_close');
      if (!ordered && items.length && items.every(is_task_item)) {
        return with_content('taskList', items.map(to_task_item));
      }
      return ordered ? with_content('orderedList', items, { start }) : with_content('bulletList', items);
    }
    case 'list_item_open': {
      c.i++;
      const content = blocks(c, 'list_item_close');
      // The editor's list items start with a paragraph; an empty one writes nothing back.
      if (content[0]?.type !== 'paragraph') content.unshift({ type: 'paragraph' });
      return with_content('listItem', content);
    }
    case 'fence':
    case 'code_block': {
      c.i++;
      const text = t.content.replace(/\n$/, '');
      const language = t.type === 'fence' ? t.info.trim().split(/\s+/)[0] || null : null;
      return with_content('codeBlock', text ? [{ type: 'text', text }] : [], { language });
    }
    case 'hr':
      c.i++;
      return { type: 'horizontalRule' };
    case 'html_block':
      c.i++;
      return { type: 'htmlBlock', attrs: { html: t.content.replace(/\n+$/, '') } };
    case 'table_open':
      c.i++;
      return table(c);
    default:
      c.i++;
      return null;
  }
}

function table(c: Cursor): PMNode {
  const rows: PMNode[] = [];
  let header = false;
  while (c.i < c.tokens.length) {
    const t = c.tokens[c.i];
    c.i++;
    if (t.type === 'table_close') break;
    if (t.type === 'thead_open') header = true;
    else if (t.type === 'tbody_open') header = false;
    else if (t.type === 'tr_open') rows.push({ type: 'tableRow', content: [] });
    else if (t.type === 'th_open' || t.type === 'td_open') {
      const inline = c.tokens[c.i];
      c.i += 2;
      const content = inline_nodes(inline);
      rows[rows.length - 1].content!.push({
        type: header ? 'tableHeader' : 'tableCell',
        content: [with_content('paragraph', content)],
      });
    }
  }
  return with_content('table', rows);
}

function is_task_item(item: PMNode): boolean {
  const first = item.content?.[0];
  const text = first?.type === 'paragraph' ? first.content?.[0] : undefined;
  return !!text && text.type === 'text' && !text.marks && TASK.test(text.text ?? '');
}

function to_task_item(item: PMNode): PMNode {
  const content = structuredClone(item.content!);
  const para = content[0];
  const text = para.content![0];
  const m = TASK.exec(text.text!)!;
  text.text = text.text!.slice(m[0].length);
  if (!text.text) para.content!.shift();
  if (!para.content!.length) delete para.content;
  return { type: 'taskItem', attrs: { checked: m[1] !== ' ' }, content };
}

export function parse_markdown(markdown: string): PMNode {
  return parse_keeping(markdown).doc;
}

// The source of a note cut at its top-level blocks: `blocks[i]` is the text that made the i-th block
// of the document (whole lines, line ends included), `gaps[i]` the text after it up to the next
// block (blank lines, reference definitions), `head` the text before the first. Together, in order,
// they are the note byte for byte.
export interface Kept {
  head: string;
  blocks: string[];
  gaps: string[];
  eol: string;
}

// Reads a note and keeps its source by block, so that a block the user leaves alone is written
// back as it was (see write_kept). `kept` is null when the blocks cannot be told apart in the source.
export function parse_keeping(markdown: string): { doc: PMNode; kept: Kept | null } {
  parser ??= make_parser();
  const tokens = parser.parse(markdown, {});
  const lines: ([number, number] | null)[] = [];
  const content = blocks({ tokens, i: 0 }, null, lines);
  const doc: PMNode = { type: 'doc', content: content.length ? content : [{ type: 'paragraph' }] };
  return { doc, kept: cut_source(markdown, lines) };
}

function cut_source(markdown: string, lines: ([number, number] | null)[]): Kept | null {
  // The parser reads "\r\n", "\r" and "\n" alike as line ends; its line numbers count them so.
  const starts = [0];
  for (const m of markdown.matchAll(/\r\n?|\n/g)) starts.push(m.index + m[0].length);
  const at = (line: number) => (line < starts.length ? starts[line] : markdown.length);
  const cuts: [number, number][] = [];
  let end = 0;
  for (const l of lines) {
    if (!l) return null;
    const from = at(l[0]);
    const to = at(l[1]);
    if (from < end || to < from) return null;
    cuts.push([from, to]);
    end = to;
  }
  return {
    head: markdown.slice(0, cuts.length ? cuts[0][0] : markdown.length),
    blocks: cuts.map(([from, to]) => markdown.slice(from, to)),
    gaps: cuts.map(([, to], i) => markdown.slice(to, i + 1 < cuts.length ? cuts[i + 1][0] : markdown.length)),
    eol: markdown.includes('\r\n') ? '\r\n' : '\n',
  };
}

// ---------------------------------------------------------------------------------------------
// Writing

const MARK_ORDER = ['link', 'bold', 'italic', 'strike', 'code'];

function escape_text(text: string, at_line_start: boolean): string {
  let s = text.replace(/[\\*_`[\]]/g, '\\$&').replace(/<(?=[A-Za-z/!?])/g, '\\<');
  if (at_line_start) {
    s = s.replace(/^(\s*)([#>+-])/, (_m, sp: string, ch: string) => {
      return sp + '\\' + ch;
    });
    s = s.replace(/^(\s*\d+)([.)])/, '$1\\$2');
  }
  return s;
}

function mark_open(m: Mark): string {
  switch (m.type) {
    case 'bold':
      return '**';
    case 'italic':
      return '*';
    case 'strike':
      return '~~';
    case 'link':
      return '[';
    default:
      return '';
  }
}

function mark_close(m: Mark): string {
  switch (m.type) {
    case 'bold':
      return '**';
    case 'italic':
      return '*';
    case 'strike':
      return '~~';
    case 'link': {
      const href = String(m.attrs?.href ?? '').replace(/[()\s]/g, (ch) => encodeURIComponent(ch));
      const title = m.attrs?.title ? ` "${String(m.attrs.title).replace(/"/g, '\\"')}"` : '';
      return `](${href}${title})`;
    }
    default:
      return '';
  }
}

function code_span(text: string): string {
  let fence = '`';
  while (text.includes(fence)) fence += '`';
  const pad = text.startsWith('`') || text.endsWith('`') || /^ .* $/.test(text) ? ' ' : '';
  return fence + pad + text + pad + fence;
}

function sorted_marks(marks?: Mark[]): Mark[] {
  return [...(marks ?? [])]
    .filter((m) => m.type !== 'code')
    .sort((a, b) => MARK_ORDER.indexOf(a.type) - MARK_ORDER.indexOf(b.type));
}

function mark_key(m: Mark): string {
  return m.type + JSON.stringify(m.attrs ?? {});
}

export function write_inline(nodes: PMNode[] | undefined, in_table = false): string {
  let out = '';
  let open: Mark[] = [];
  const close_to = (keep: number) => {
    while (open.length > keep) out += mark_close(open.pop()!);
  };
  const items: PMNode[] = [];
  // Spaces at the edge of a marked run go outside its marks, where Markdown allows them.
  for (const n of nodes ?? []) {
    if (n.type === 'text' && n.marks?.some((m) => m.type !== 'code' && m.type !== 'link') && n.text) {
      const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(n.text)!;
      if (m[1]) items.push({ type: 'text', text: m[1], marks: n.marks.filter((x) => x.type === 'link') });
      if (m[2]) items.push({ ...n, text: m[2] });
      if (m[3]) items.push({ type: 'text', text: m[3], marks: n.marks.filter((x) => x.type === 'link') });
    } else items.push(n);
  }
  for (const n of items) {
    const want = sorted_marks(n.marks);
    let same = 0;
    while (same < open.length && same < want.length && mark_key(open[same]) === mark_key(want[same])) same++;
    close_to(same);
    for (const m of want.slice(same)) {
      out += mark_open(m);
      open.push(m);
    }
    const line_start = out.length === 0 || out.endsWith('\n');
    switch (n.type) {
      case 'text': {
        const t = n.text ?? '';
        let s = n.marks?.some((m) => m.type === 'code') ? code_span(t) : escape_text(t, line_start);
        if (in_table) s = s.replace(/\|/g, '\\|');
        out += s;
        break;
      }
      case 'hardBreak':
        out += in_table ? ' ' : '\\\n';
        break;
      case 'noteLink':
        out += '[[' + String(n.attrs?.target ?? '') + ']]';
        break;
      case 'htmlInline':
        out += String(n.attrs?.html ?? '');
        break;
      case 'image': {
        const alt = String(n.attrs?.alt ?? '').replace(/[[\]\\]/g, '\\$&');
        const src = String(n.attrs?.src ?? '').replace(/[()\s]/g, (ch) => encodeURIComponent(ch));
        const title = n.attrs?.title ? ` "${String(n.attrs.title).replace(/"/g, '\\"')}"` : '';
        out += `![${alt}](${src}${title})`;
        break;
      }
      default:
        out += write_inline(n.content, in_table);
    }
  }
  close_to(0);
  return out;
}

function indent(text: string, first: string, rest: string): string {
  return text
    .split('\n')
    .map((line, i) => (i === 0 ? first + line : line ? rest + line : line))
    .join('\n');
}

function align_line(n: PMNode, in_table: boolean): string {
  const a = n.attrs?.align;
  return !in_table && typeof a === 'string' && ALIGNS.includes(a as Align) ? `<!-- align: ${a} -->\n` : '';
}

function write_list_item(item: PMNode, marker: string): string {
  const body = write_blocks(item.content ?? [], false, tight_item(item));
  return indent(body, marker, ' '.repeat(marker.length));
}

function tight_item(item: PMNode): boolean {
  return (item.content ?? []).filter((c) => c.type !== 'bulletList' && c.type !== 'orderedList' && c.type !== 'taskList').length <= 1;
}

function write_block(n: PMNode, in_table: boolean): string {
  switch (n.type) {
    case 'paragraph':
      return align_line(n, in_table) + write_inline(n.content, in_table);
    case 'heading': {
      const level = Math.min(6, Math.max(1, Number(n.attrs?.level ?? 1)));
      return align_line(n, in_table) + '#'.repeat(level) + ' ' + write_inline(n.content, in_table);
    }
    case 'blockquote': {
      const body = write_blocks(n.content ?? [], false, false);
      return body
        .split('\n')
        .map((l) => (l ? '> ' + l : '>'))
        .join('\n');
    }
    case 'bulletList':
    case 'taskList':
    case 'orderedList': {
      const items = n.content ?? [];
      const tight = items.every(tight_item);
      const start = Number(n.attrs?.start ?? 1);
      const parts = items.map((item, i) => {
        let marker = '- ';
        if (n.type === 'orderedList') marker = `${start + i}. `;
        const task = item.type === 'taskItem' ? (item.attrs?.checked ? '[x] ' : '[ ] ') : '';
        if (task) return write_list_item(item, marker).replace(/^- /, '- ' + task);
        return write_list_item(item, marker);
      });
      return parts.join(tight ? '\n' : '\n\n');
    }
    case 'codeBlock': {
      const text = (n.content ?? []).map((c) => c.text ?? '').join('');
      let fence = '```';
      while (text.includes(fence)) fence += '`';
      return fence + (n.attrs?.language ? String(n.attrs.language) : '') + '\n' + text + '\n' + fence;
    }
    case 'horizontalRule':
      return '---';
    case 'htmlBlock':
      return String(n.attrs?.html ?? '');
    case 'table':
      return write_table(n);
    default:
      return write_inline(n.content, in_table);
  }
}

function cell_text(cell: PMNode): string {
  return (cell.content ?? [])
    .map((p) => write_inline(p.content, true))
    .filter((s) => s.length)
    .join(' ');
}

function write_table(n: PMNode): string {
  const rows = (n.content ?? []).map((r) => (r.content ?? []).map(cell_text));
  if (!rows.length) return '';
  const cols = Math.max(...rows.map((r) => r.length), 1);
  const line = (cells: string[]) =>
    '| ' + Array.from({ length: cols }, (_, i) => cells[i] ?? '').join(' | ') + ' |';
  const out = [line(rows[0]), '| ' + Array.from({ length: cols }, () => '---').join(' | ') + ' |'];
  for (const r of rows.slice(1)) out.push(line(r));
  return out.join('\n');
}

function write_blocks(nodes: PMNode[], in_table: boolean, tight: boolean): string {
  const parts: string[] = [];
  for (const n of nodes) {
    // An empty paragraph has no Markdown of its own; keeping it would add blank lines on every save.
    if (n.type === 'paragraph' && !n.content?.length) continue;
    parts.push(write_block(n, in_table));
  }
  return parts.join(tight ? '\n' : '\n\n');
}

export function write_markdown(doc: PMNode): string {
  const body = write_blocks(doc.content ?? [], false, false);
  return body ? body + '\n' : '';
}

// Ends the text with a blank line, so that what follows starts a block of its own.
function blank_after(text: string, eol: string): string {
  if (!text || /\n[ \t]*\r?\n$/.test(text) || /^[ \t]*\r?\n$/.test(text)) return text;
  return text + (/\n$/.test(text) ? eol : eol + eol);
}

// Writes a document whose top-level blocks are each either still the i-th block of the note as it
// was read (a number: written as its source, byte for byte) or changed or new (its JSON: written in
// the editor's own form). Two kept blocks that followed each other keep the text between them; the
// text after a kept block stays with it; what lay between blocks that are gone (reference
// definitions, say) is kept at the end, so links that name it keep their address.
export function write_kept(kept: Kept, items: (number | PMNode)[]): string {
  const { eol } = kept;
  let out = kept.head;
  // The kept block written last (-1: the head, which comes before block 0), null after a new one.
  let prev: number | null = -1;
  const placed = new Set<number>();
  const close_prev = () => {
    if (prev === null || prev < 0) return;
    out += kept.gaps[prev];
    placed.add(prev);
  };
  for (const item of items) {
    if (typeof item === 'number') {
      close_prev();
      if (prev === null || item !== prev + 1) out = blank_after(out, eol);
      out += kept.blocks[item];
      prev = item;
      continue;
    }
    if (item.type === 'paragraph' && !item.content?.length) continue;
    const text = write_block(item, false);
    if (!text) continue;
    close_prev();
    out = blank_after(out, eol) + (eol === '\n' ? text : text.replace(/\n/g, eol)) + eol;
    prev = null;
  }
  close_prev();
  const left = kept.gaps
    .filter((_, i) => !placed.has(i))
    .flatMap((g) => g.split(/\r\n?|\n/).filter((l) => l.trim()));
  if (left.length) out = blank_after(out, eol) + left.join(eol) + eol;
  return out;
}

// The text a reader sees in a document (the editor's JSON or a parsed note): blocks on their own
// lines, a note link as its name, other embedded pieces as a line break. The word count is taken
// from this on opening and after each edit alike, so that an edit changing nothing keeps the count.
export function plain_text(doc: PMNode): string {
  const out: string[] = [];
  const walk = (n: PMNode) => {
    if (n.type === 'text') out.push(n.text ?? '');
    else if (n.type === 'noteLink') out.push(String(n.attrs?.target ?? ''));
    else if (!n.content) out.push('\n');
    else {
      n.content.forEach(walk);
      out.push('\n');
    }
  };
  walk(doc);
  return out.join('');
}
