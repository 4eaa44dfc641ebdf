// The note editor core: a TipTap (ProseMirror) editor whose document is read from and written to
// Markdown by markdown.ts, with the program's own pieces: per-block alignment, note links, pictures
// whose local sources are resolved through the native side, raw HTML kept as inert text, and the
// "cited" highlight used when a note is opened at a passage.
// Invariants: note HTML is never inserted as markup (raw HTML shows as text; pasted HTML goes through
// ProseMirror's schema parser, which keeps only known nodes and attributes); the change callback runs
// only when the serialised Markdown differs from the last one it reported.
import { Editor, Extension, InputRule, Node, mergeAttributes, nodePasteRule } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { TableKit } from '@tiptap/extension-table';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import { Plugin, PluginKey, TextSelection } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { Node as PMNodeType } from '@tiptap/pm/model';
import { ALIGNS, parse_keeping, write_kept, write_markdown, type Align, type Kept, type PMNode } from './markdown';

export type Kind = 'paragraph' | 'heading';
export interface AlignDefaults {
  paragraph: Align;
  heading: Align;
}
export interface AlignAllowed {
  paragraph: readonly Align[];
  heading: readonly Align[];
}

export interface EditorOptions {
  editable?: boolean | (() => boolean);
  on_change?: (markdown: string) => void;
  on_selection?: () => void;
  resolve_image?: (src: string) => Promise<string | null>;
  resolve_drawing?: (src: string) => string | null;
  on_note_link?: (target: string) => void;
  on_paste_files?: (files: File[]) => boolean;
}

export interface TextBlock {
  pos: number;
  text: string;
  top_paragraph: boolean;
}

function valid_align(v: unknown): Align | null {
  return typeof v === 'string' && (ALIGNS as readonly string[]).includes(v) ? (v as Align) : null;
}

const AlignAttribute = Extension.create({
  name: 'zarniAlign',
  addGlobalAttributes() {
    return [
      {
        types: ['paragraph', 'heading'],
        attributes: {
          align: {
            default: null,
            parseHTML: (el: HTMLElement) => valid_align(el.getAttribute('data-align')) ?? valid_align(el.style.textAlign),
            renderHTML: (attrs: Record<string, unknown>) => {
              const a = valid_align(attrs.align);
              return a ? { 'data-align': a, style: `text-align: ${a}` } : {};
            },
          },
        },
      },
    ];
  },
});

const NOTE_LINK_TYPED = /\[\[([^[\]\n]+)\]\]$/;
const NOTE_LINK_PASTED = /\[\[([^[\]\n]+)\]\]/g;

const NoteLink = Node.create({
  name: 'noteLink',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  addAttributes() {
    return { target: { default: '' } };
  },
  parseHTML() {
    return [{ tag: 'a[data-note-link]', getAttrs: (el) => ({ target: (el as HTMLElement).getAttribute('data-note-link') }) }];
  },
  renderHTML({ node }) {
    return ['a', { 'data-note-link': node.attrs.target, class: 'note-link', role: 'link' }, String(node.attrs.target)];
  },
  renderText({ node }) {
    return String(node.attrs.target);
  },
  // Typed and pasted links replace the whole `[[name]]`, brackets included, by one link node (the
  // stock node rule would replace only the captured name and leave the brackets as text).
  addInputRules() {
    const type = this.type;
    return [
      new InputRule({
        find: NOTE_LINK_TYPED,
        handler: ({ state, range, match }) => {
          state.tr.replaceWith(range.from, range.to, type.create({ target: match[1] }));
        },
      }),
    ];
  },
  addPasteRules() {
    return [nodePasteRule({ find: NOTE_LINK_PASTED, type: this.type, getAttributes: (m) => ({ target: m[1] }) })];
  },
});

const HtmlBlock = Node.create({
  name: 'htmlBlock',
  group: 'block',
  atom: true,
  addAttributes() {
    return { html: { default: '' } };
  },
  parseHTML() {
    return [{ tag: 'pre.raw-html', getAttrs: (el) => ({ html: (el as HTMLElement).textContent ?? '' }) }];
  },
  renderHTML({ node }) {
    return ['pre', { class: 'raw-html' }, String(node.attrs.html)];
  },
});

const HtmlInline = Node.create({
  name: 'htmlInline',
  group: 'inline',
  inline: true,
  atom: true,
  addAttributes() {
    return { html: { default: '' } };
  },
  parseHTML() {
    return [{ tag: 'code.raw-html', getAttrs: (el) => ({ html: (el as HTMLElement).textContent ?? '' }) }];
  },
  renderHTML({ node }) {
    return ['code', { class: 'raw-html' }, String(node.attrs.html)];
  },
});

function make_picture(options: EditorOptions) {
  return Node.create({
    name: 'image',
    group: 'inline',
    inline: true,
    atom: true,
    draggable: true,
    addAttributes() {
      return { src: { default: '' }, alt: { default: '' }, title: { default: null } };
    },
    parseHTML() {
      return [
        {
          tag: 'img[src]',
          getAttrs: (el) => {
            const e = el as HTMLElement;
            return { src: e.getAttribute('src'), alt: e.getAttribute('alt') ?? '', title: e.getAttribute('title') };
          },
        },
      ];
    },
    renderHTML({ HTMLAttributes }) {
      return ['img', mergeAttributes(HTMLAttributes)];
    },
    addNodeView() {
      return ({ node }) => {
        const src = String(node.attrs.src ?? '');
        const drawing = options.resolve_drawing?.(src);
        if (drawing) {
          // Drawings come from the page's own bundled files (the manual), never from a note.
          const span = document.createElement('span');
          span.className = 'drawing';
          span.innerHTML = drawing;
          return { dom: span };
        }
        const img = document.createElement('img');
        img.alt = String(node.attrs.alt ?? '');
        if (node.attrs.title) img.title = String(node.attrs.title);
        if (/^(https?:|data:)/i.test(src)) img.src = src;
        else
          void options.resolve_image?.(src).then((url) => {
            if (url) img.src = url;
          });
        return { dom: img };
      };
    },
  });
}

const cited_key = new PluginKey<DecorationSet>('zarniCited');
const Cited = Extension.create({
  name: 'zarniCited',
  addProseMirrorPlugins() {
    return [
      new Plugin<DecorationSet>({
        key: cited_key,
        state: {
          init: () => DecorationSet.empty,
          apply(tr, set) {
            const meta = tr.getMeta(cited_key) as { from: number; to: number } | null | undefined;
            if (meta === null) return DecorationSet.empty;
            if (meta) return DecorationSet.create(tr.doc, [Decoration.inline(meta.from, meta.to, { class: 'cited' })]);
            return set.map(tr.mapping, tr.doc);
          },
        },
        props: {
          decorations: (state) => cited_key.getState(state),
        },
      }),
    ];
  },
});

// The editor's pieces, as the editor and the tests that build its schema use them.
export function note_extensions(options: EditorOptions = {}) {
  return [
    StarterKit.configure({
      underline: false,
      link: { openOnClick: false, autolink: false, linkOnPaste: true },
    }),
    TableKit.configure({ table: { resizable: false } }),
    TaskList,
    TaskItem.configure({ nested: true }),
    AlignAttribute,
    NoteLink,
    HtmlBlock,
    HtmlInline,
    make_picture(options),
    Cited,
  ];
}

// Writes the document as Markdown keeping the note's own text for every top-level block the user
// has not changed: those are written as they were read, byte for byte, and only changed and new
// blocks in the editor's form. So a note that is opened and looked at writes back exactly as it
// is, and an edit of one paragraph leaves the rest of the file (its autolinks, escapes, line
// breaks, HTML, reference links, line ends) as it was. A block counts as unchanged while it is the
// very node the note was read into (the editor shares untouched nodes between its states) or is
// equal to the one that stood there (an edit undone).
export class SourceKeeper {
  private readonly index = new Map<PMNodeType, number>();
  private readonly nodes: PMNodeType[] = [];

  constructor(
    doc: PMNodeType,
    private readonly kept: Kept | null,
  ) {
    if (!kept || doc.childCount !== kept.blocks.length) {
      this.kept = null;
      return;
    }
    doc.forEach((child, _offset, i) => {
      this.index.set(child, i);
      this.nodes.push(child);
    });
  }

  write(doc: PMNodeType): string {
    if (!this.kept) return write_markdown(doc.toJSON() as PMNode);
    const items: (number | PMNode)[] = [];
    let prev = -1;
    doc.forEach((child, _offset, i) => {
      let at = this.index.get(child);
      if (at === undefined)
        at = [prev + 1, i].find((k) => k >= 0 && k < this.nodes.length && this.nodes[k].eq(child));
      if (at === undefined) items.push(child.toJSON() as PMNode);
      else {
        items.push(at);
        prev = at;
      }
    });
    return write_kept(this.kept, items);
  }
}

function in_table(doc: PMNodeType, pos: number): boolean {
  const $p = doc.resolve(pos);
  for (let d = $p.depth; d > 0; d--) if ($p.node(d).type.name === 'table') return true;
  return false;
}

export class NoteEditorCore {
  readonly editor: Editor;
  private last: string;
  private keeper: SourceKeeper;

  constructor(target: HTMLElement, markdown: string, private options: EditorOptions = {}) {
    const editable = options.editable ?? true;
    const read = parse_keeping(markdown);
    this.editor = new Editor({
      element: target,
      content: read.doc as never,
      extensions: note_extensions(options),
      editable: typeof editable === 'function' ? editable() : editable,
      editorProps: {
        editable: () => (typeof editable === 'function' ? editable() : editable),
        handleClickOn: (_view, _pos, node) => {
          if (node.type.name === 'noteLink') {
            options.on_note_link?.(String(node.attrs.target));
            return true;
          }
          return false;
        },
        handlePaste: (_view, event) => {
          const files = Array.from(event.clipboardData?.files ?? []);
          if (files.some((f) => f.type.startsWith('image/')) && options.on_paste_files) {
            return options.on_paste_files(files);
          }
          return false;
        },
      },
    });
    this.keeper = new SourceKeeper(this.editor.state.doc, read.kept);
    this.last = this.markdown;
    this.editor.on('update', () => {
      const md = this.markdown;
      if (md !== this.last) {
        this.last = md;
        options.on_change?.(md);
      }
    });
    this.editor.on('selectionUpdate', () => {
      if (options.on_selection) setTimeout(options.on_selection, 0);
    });
  }

  get markdown(): string {
    return this.keeper.write(this.editor.state.doc);
  }

  get plain_text(): string {
    return this.editor.state.doc.textBetween(0, this.editor.state.doc.content.size, '\n', '\n');
  }

  // Runs a toolbar command and focuses the text. Answers whether it did anything.
  run(command: string, arg?: unknown): boolean {
    const c = () => this.editor.chain().focus();
    let done = false;
    switch (command) {
      case 'paragraph':
        done = c().setParagraph().run();
        break;
      case 'heading':
        done = c()
          .setHeading({ level: Number(arg ?? 1) as 1 | 2 | 3 | 4 | 5 | 6 })
          .run();
        break;
      case 'bold':
        done = c().toggleBold().run();
        break;
      case 'italic':
        done = c().toggleItalic().run();
        break;
      case 'bullet':
        done = c().toggleBulletList().run();
        break;
      case 'ordered':
        done = c().toggleOrderedList().run();
        break;
      case 'quote':
        done = c().toggleBlockquote().run();
        break;
      case 'rule':
        done = c().setHorizontalRule().run();
        break;
      case 'link': {
        const href = String(arg ?? '').trim();
        if (!href) return false;
        if (this.editor.state.selection.empty)
          done = c()
            .insertContent({ type: 'text', text: href, marks: [{ type: 'link', attrs: { href } }] })
            .run();
        else done = c().setLink({ href }).run();
        break;
      }
      case 'table':
        done = c().insertTable({ rows: 3, cols: 3, withHeaderRow: true }).run();
        // The chain focuses on the next frame; a key pressed before then would go to the toolbar.
        if (done) this.editor.view.focus();
        break;
      case 'rowAfter':
        done = c().addRowAfter().run();
        break;
      case 'colAfter':
        done = c().addColumnAfter().run();
        break;
      case 'rowDelete':
        done = this.row_deletable() && c().deleteRow().run();
        break;
      case 'colDelete':
        done = c().deleteColumn().run();
        break;
      case 'tableDelete':
        done = c().deleteTable().run();
        break;
      case 'image':
        done = c()
          .insertContent({ type: 'image', attrs: { src: String(arg ?? ''), alt: '' } })
          .run();
        break;
      case 'noteLink':
        done = c()
          .insertContent({ type: 'noteLink', attrs: { target: String(arg ?? '') } })
          .run();
        break;
      case 'text': {
        const text = String(arg ?? '');
        const { from } = this.editor.state.selection;
        const before = from > 1 ? this.editor.state.doc.textBetween(from - 1, from, '\n', '\uFFFC') : '';
        const blank = from <= 1 || before === '' || /\s/u.test(before) ? '' : ' ';
        // As a text node: a string given to insertContent would be read as HTML.
        done = text ? c().insertContent({ type: 'text', text: blank + text }).run() : false;
        break;
      }
      case 'undo':
        done = c().undo().run();
        break;
      case 'redo':
        done = c().redo().run();
        break;
    }
    return done;
  }

  // Deleting a row is refused in the header row and in a table of two rows or fewer.
  private row_deletable(): boolean {
    const $from = this.editor.state.selection.$from;
    for (let d = $from.depth; d > 0; d--) {
      if ($from.node(d).type.name === 'table') {
        const table = $from.node(d);
        const row = $from.index(d);
        return row > 0 && table.childCount > 2;
      }
    }
    return false;
  }

  private aligned_blocks(): { node: PMNodeType; pos: number; kind: Kind }[] {
    const out: { node: PMNodeType; pos: number; kind: Kind }[] = [];
    this.editor.state.doc.descendants((node, pos) => {
      if (node.type.name === 'table') return false;
      if (node.type.name === 'paragraph' || node.type.name === 'heading') {
        out.push({ node, pos, kind: node.type.name as Kind });
        return false;
      }
      return true;
    });
    return out;
  }

  private touched(pos: number, node: PMNodeType): boolean {
    const { from, to } = this.editor.state.selection;
    const start = pos + 1;
    const end = pos + node.nodeSize - 1;
    return from <= end && to >= start;
  }

  // The common effective alignment of the blocks the selection touches, or null when they differ.
  alignment(defaults: AlignDefaults): Align | null {
    let common: Align | null = null;
    let any = false;
    for (const b of this.aligned_blocks()) {
      if (!this.touched(b.pos, b.node)) continue;
      const eff = valid_align(b.node.attrs.align) ?? defaults[b.kind];
      if (!any) common = eff;
      else if (common !== eff) return null;
      any = true;
    }
    return any ? common : null;
  }

  // Sets alignments and answers the new note-wide defaults (see the alignment rules of the editor).
  align(value: Align, defaults: AlignDefaults, allowed: AlignAllowed): AlignDefaults {
    const blocks = this.aligned_blocks();
    const next: AlignDefaults = { ...defaults };
    if (!this.editor.state.selection.empty) {
      for (const kind of ['paragraph', 'heading'] as Kind[]) {
        const of_kind = blocks.filter((b) => b.kind === kind);
        if (of_kind.length && of_kind.every((b) => this.touched(b.pos, b.node)) && allowed[kind].includes(value))
          next[kind] = value;
      }
    }
    const tr = this.editor.state.tr;
    for (const b of blocks) {
      if (in_table(this.editor.state.doc, b.pos + 1)) continue;
      const eff = this.touched(b.pos, b.node) ? value : (valid_align(b.node.attrs.align) ?? defaults[b.kind]);
      const attr = eff === next[b.kind] ? null : eff;
      if (attr !== (b.node.attrs.align ?? null)) tr.setNodeAttribute(b.pos, 'align', attr);
    }
    if (tr.docChanged) this.editor.view.dispatch(tr);
    this.editor.commands.focus();
    return next;
  }

  // Every text block outside code, with its text (an embedded element counts as U+FFFC).
  blocks(): TextBlock[] {
    const out: TextBlock[] = [];
    const doc = this.editor.state.doc;
    doc.descendants((node, pos, parent) => {
      if (node.type.name === 'codeBlock') return false;
      if (node.isTextblock) {
        out.push({
          pos: pos + 1,
          text: doc.textBetween(pos + 1, pos + node.nodeSize - 1, '\n', '\uFFFC'),
          top_paragraph: node.type.name === 'paragraph' && parent === doc,
        });
        return false;
      }
      return true;
    });
    return out;
  }

  // Replaces the occurrence of `before` nearest to `pos` (within 400 characters) in any text block.
  replaceNear(pos: number, before: string, after: string): boolean {
    if (!before || before.includes('\uFFFC')) return false;
    let best: { from: number; dist: number } | null = null;
    for (const b of this.blocks()) {
      let i = b.text.indexOf(before);
      while (i >= 0) {
        const from = b.pos + i;
        const dist = Math.abs(from - pos);
        if (dist <= 400 && (!best || dist < best.dist)) best = { from, dist };
        i = b.text.indexOf(before, i + 1);
      }
    }
    if (!best) return false;
    const tr = this.editor.state.tr;
    if (after) tr.insertText(after, best.from, best.from + before.length);
    else tr.delete(best.from, best.from + before.length);
    this.editor.view.dispatch(tr);
    return true;
  }

  // In a top-level paragraph, splits before the nearest occurrence of `text` that follows white space.
  splitNear(pos: number, text: string): boolean {
    if (!text) return false;
    let best: { at: number; space: number; dist: number } | null = null;
    for (const b of this.blocks()) {
      if (!b.top_paragraph) continue;
      let i = b.text.indexOf(text, 1);
      while (i > 0) {
        let s = i;
        while (s > 0 && /\s/u.test(b.text[s - 1])) s--;
        if (s < i && s > 0) {
          const dist = Math.abs(b.pos + i - pos);
          if (dist <= 400 && (!best || dist < best.dist)) best = { at: b.pos + i, space: b.pos + s, dist };
        }
        i = b.text.indexOf(text, i + 1);
      }
    }
    if (!best) return false;
    const tr = this.editor.state.tr.delete(best.space, best.at);
    tr.split(best.space);
    this.editor.view.dispatch(tr);
    return true;
  }

  select(from: number, to: number) {
    const doc = this.editor.state.doc;
    const sel = TextSelection.create(doc, Math.max(0, from), Math.min(doc.content.size, to));
    this.editor.view.dispatch(this.editor.state.tr.setSelection(sel).scrollIntoView());
    this.editor.commands.focus();
  }

  selectNear(pos: number, text: string): boolean {
    let best: { from: number; dist: number } | null = null;
    for (const b of this.blocks()) {
      let i = b.text.indexOf(text);
      while (i >= 0) {
        const dist = Math.abs(b.pos + i - pos);
        if (!best || dist < best.dist) best = { from: b.pos + i, dist };
        i = b.text.indexOf(text, i + 1);
      }
    }
    if (!best) return false;
    this.select(best.from, best.from + text.length);
    return true;
  }

  // Finds a text ignoring white space and marks it "cited"; answers the highlighted element.
  highlight(text: string): HTMLElement | null {
    const wanted = text.replace(/\s+/gu, '');
    if (wanted.length < 2) return null;
    const chars: { ch: string; pos: number }[] = [];
    this.editor.state.doc.descendants((node, pos) => {
      if (node.isText) {
        const t = node.text ?? '';
        for (let i = 0; i < t.length; i++) if (!/\s/u.test(t[i])) chars.push({ ch: t[i], pos: pos + i });
      }
      return true;
    });
    const flat = chars.map((c) => c.ch).join('');
    const at = flat.indexOf(wanted);
    if (at < 0) return null;
    const from = chars[at].pos;
    const to = chars[at + wanted.length - 1].pos + 1;
    this.editor.view.dispatch(this.editor.state.tr.setMeta(cited_key, { from, to }));
    return this.editor.view.dom.querySelector('.cited');
  }

  clear_highlight() {
    this.editor.view.dispatch(this.editor.state.tr.setMeta(cited_key, null));
  }

  checks(): never[] {
    return [];
  }

  refresh() {
    this.editor.view.updateState(this.editor.state);
  }

  // Focuses the text (at its start when asked) at once: the stock command focuses on the next frame,
  // and keys pressed before then would go to whatever had the focus.
  focus(where?: 'start') {
    this.editor.commands.focus(where ?? null);
    this.editor.view.focus();
  }

  destroy() {
    this.editor.destroy();
  }
}

export function make_editor(target: HTMLElement, markdown: string, options: EditorOptions = {}): NoteEditorCore {
  return new NoteEditorCore(target, markdown, options);
}
