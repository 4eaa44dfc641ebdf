// A loopback stand-in for the Claude Messages API (POST /v1/messages) that the program's own client
// talks to when ZARNI_TEST_CLAUDE_BASE points here. It speaks the service's wire format: a streamed
// request gets a server-sent event stream (message_start, content_block_start, ping,
// content_block_delta with text_delta or citations_delta, content_block_stop, message_delta with
// the stop reason, message_stop); a request without "stream" gets one whole message whose text
// block holds the answer. A wrong key gets the service's 401 authentication_error.
//
// Tests say what each kind of request answers (the kind is told by the system prompt the client
// sends); a request of a kind with no answer gets a 400 invalid_request_error naming the kind, so a
// test sees it at once. An answer may hold its stream open after its pieces until the client hangs
// up (the stop button's case); every request is kept for the test to read.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';

export type Kind = 'ask' | 'filing' | 'review' | 'wiki' | 'proofread' | 'other';

// One piece of the answer: text appended to a content block, or a citation of a document (by its
// index among the documents of the request) made inside a block.
export type Piece = { block: number; text: string } | { block: number; cite: number; quote: string };

export interface Plan {
  pieces: Piece[];
  // The stream stays open after the pieces, sending nothing more, until the client hangs up.
  hold?: boolean;
  stop_reason?: string;
}

export interface Request {
  kind: Kind;
  headers: IncomingMessage['headers'];
  body: Record<string, unknown> & { stream?: boolean; system?: { text: string }[]; messages?: { content: Content[] }[] };
  // The user turn's text blocks joined, and its document blocks (title and text) in order.
  text: string;
  documents: { title: string; text: string }[];
  // Set when the client hung up before the answer ended.
  hung_up: boolean;
}

type Content = { type: string; text?: string; title?: string; source?: { data?: string } };

const SYSTEM_STARTS: [string, Kind][] = [
  ['You answer questions for the owner', 'ask'],
  ['You file one captured note', 'filing'],
  ['You write the weekly review', 'review'],
  ['You maintain the wiki', 'wiki'],
  ['You proofread', 'proofread'],
];

export function kind_of(system: string): Kind {
  for (const [start, kind] of SYSTEM_STARTS) if (system.startsWith(start)) return kind;
  return 'other';
}

// A structured answer: the JSON text streamed in a few pieces, so that the client joins them.
export function json_pieces(value: unknown, parts = 3): Piece[] {
  const text = JSON.stringify(value);
  const size = Math.ceil(text.length / parts);
  const out: Piece[] = [];
  for (let i = 0; i < text.length; i += size) out.push({ block: 0, text: text.slice(i, i + size) });
  return out;
}

// The numbered items (<note number="0" name="…">…</note>) of a review or wiki request.
export function numbered(text: string, tag: string): { number: number; name: string; text: string }[] {
  const out: { number: number; name: string; text: string }[] = [];
  const re = new RegExp(`<${tag} number="(\\d+)" name="([^"]*)">\\n([\\s\\S]*?)\\n</${tag}>`, 'g');
  for (const m of text.matchAll(re)) out.push({ number: Number(m[1]), name: m[2], text: m[3] });
  return out;
}

// The text a proofreading request asks to correct (between <text> and </text>).
export function proofread_piece(text: string): string {
  const m = /<text>\n([\s\S]*)\n<\/text>/.exec(text);
  return m ? m[1] : '';
}

export interface ClaudeFake {
  base: string;
  requests: Request[];
  answer(kind: Kind, plan: (r: Request) => Plan): void;
  // The key the service takes from now on.
  set_key(key: string): void;
  stop(): Promise<void>;
}

function sse(res: ServerResponse, type: string, data: unknown) {
  res.write(`event: ${type}\ndata: ${JSON.stringify(data)}\n\n`);
}

export async function start_claude_fake(key: string): Promise<ClaudeFake> {
  let valid_key = key;
  const plans = new Map<Kind, (r: Request) => Plan>();
  const requests: Request[] = [];
  const sockets = new Set<Socket>();
  let serial = 0;

  function fail(res: ServerResponse, status: number, type: string, message: string) {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ type: 'error', error: { type, message } }));
  }

  function handle(req: IncomingMessage, raw: string, res: ServerResponse) {
    if (req.method !== 'POST' || req.url !== '/v1/messages') return fail(res, 404, 'not_found_error', 'Not found');
    if (req.headers['x-api-key'] !== valid_key) return fail(res, 401, 'authentication_error', 'invalid x-api-key');
    if (!req.headers['anthropic-version']) return fail(res, 400, 'invalid_request_error', 'anthropic-version header is required');
    let body: Request['body'];
    try {
      body = JSON.parse(raw);
    } catch {
      return fail(res, 400, 'invalid_request_error', 'the body is not JSON');
    }
    const system = (body.system ?? []).map((b) => b.text).join('\n');
    const content = body.messages?.[0]?.content ?? [];
    const r: Request = {
      kind: kind_of(system),
      headers: req.headers,
      body,
      text: content.filter((c) => c.type === 'text').map((c) => c.text ?? '').join('\n'),
      documents: content.filter((c) => c.type === 'document').map((c) => ({ title: c.title ?? '', text: c.source?.data ?? '' })),
      hung_up: false,
    };
    requests.push(r);
    const plan = plans.get(r.kind);
    if (!plan) return fail(res, 400, 'invalid_request_error', `no answer for a request of kind ${r.kind}`);
    const p = plan(r);
    const id = `msg_test_${++serial}`;
    const model = String(body.model ?? '');
    const stop_reason = p.stop_reason ?? 'end_turn';

    if (!body.stream) {
      const text = p.pieces.map((x) => ('text' in x ? x.text : '')).join('');
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        id, type: 'message', role: 'assistant', model, content: [{ type: 'text', text }],
        stop_reason, stop_sequence: null, usage: { input_tokens: raw.length >> 2, output_tokens: text.length >> 2 },
      }));
      return;
    }

    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.on('close', () => {
      if (!res.writableFinished) r.hung_up = true;
    });
    sse(res, 'message_start', {
      type: 'message_start',
      message: { id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null,
        usage: { input_tokens: raw.length >> 2, output_tokens: 1 } },
    });
    let open = -1;
    let written = 0;
    for (const piece of p.pieces) {
      if (piece.block !== open) {
        if (open >= 0) sse(res, 'content_block_stop', { type: 'content_block_stop', index: open });
        open = piece.block;
        sse(res, 'content_block_start', { type: 'content_block_start', index: open, content_block: { type: 'text', text: '' } });
        if (written === 0) sse(res, 'ping', { type: 'ping' });
      }
      if ('text' in piece) {
        written += piece.text.length;
        sse(res, 'content_block_delta', { type: 'content_block_delta', index: open, delta: { type: 'text_delta', text: piece.text } });
      } else {
        const doc = r.documents[piece.cite];
        sse(res, 'content_block_delta', {
          type: 'content_block_delta', index: open,
          delta: { type: 'citations_delta', citation: {
            type: 'char_location', cited_text: piece.quote, document_index: piece.cite, document_title: doc?.title ?? null,
            start_char_index: Math.max(0, doc?.text.indexOf(piece.quote) ?? 0),
            end_char_index: Math.max(0, doc?.text.indexOf(piece.quote) ?? 0) + piece.quote.length,
          } },
        });
      }
    }
    if (p.hold) return; // the client's hang-up ends it
    if (open >= 0) sse(res, 'content_block_stop', { type: 'content_block_stop', index: open });
    sse(res, 'message_delta', { type: 'message_delta', delta: { stop_reason, stop_sequence: null }, usage: { output_tokens: written >> 2 } });
    sse(res, 'message_stop', { type: 'message_stop' });
    res.end();
  }

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => handle(req, Buffer.concat(chunks).toString('utf8'), res));
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    answer(kind, plan) {
      plans.set(kind, plan);
    },
    set_key(k) {
      valid_key = k;
    },
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
