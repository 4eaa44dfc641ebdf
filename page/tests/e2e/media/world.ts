// The sound world of the media tests: a private PulseAudio daemon (its own runtime folder and
// socket, a null sink, a pipe source "zmic" as the default microphone) fed at the pace of real time
// with speech and then silence, and a loopback fake of the online speech-to-text service that
// answers every request with the same words. Everything started here is stopped by its `stop`.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { closeSync, constants, mkdtempSync, openSync, readFileSync, rmSync, writeSync, chmodSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { wait_for } from '../harness';

export interface Pulse {
  server: string; // PULSE_SERVER for the host
  dir: string;
  stop(): Promise<void>;
}

function pactl(server: string, ...args: string[]): boolean {
  return spawnSync('pactl', args, { env: { ...process.env, PULSE_SERVER: server }, stdio: 'ignore' }).status === 0;
}

export async function private_pulse(): Promise<Pulse> {
  const dir = mkdtempSync(join(tmpdir(), 'zarni-pulse-'));
  chmodSync(dir, 0o700);
  const socket = join(dir, 'native');
  const server = 'unix:' + socket;
  // A runtime folder, home and no session bus of its own: daemons of tests side by side must not
  // see each other's pid file, cookie or bus name.
  const proc: ChildProcess = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    '--log-target=file:' + join(dir, 'pa.log'), '-L', 'module-native-protocol-unix auth-anonymous=1 socket=' + socket,
    '-L', 'module-null-sink sink_name=zsink'], {
    stdio: 'ignore',
    env: { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir, PULSE_RUNTIME_PATH: dir, DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(dir, 'no-bus'), DISPLAY: '' },
  });
  await wait_for(() => pactl(server, 'info'), 'the sound server');
  const fifo = join(dir, 'mic.fifo');
  if (!pactl(server, 'load-module', 'module-pipe-source', 'source_name=zmic', 'file=' + fifo, 'format=s16le', 'rate=16000', 'channels=1'))
    throw new Error('the pipe source did not load');
  if (!pactl(server, 'set-default-source', 'zmic')) throw new Error('the pipe source is not the default');
  if (!pactl(server, 'set-default-sink', 'zsink')) throw new Error('the null sink is not the default');
  return {
    server,
    dir,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const done = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export interface Feeder { stop(): void; speak(): void }

// Feeds the pipe microphone at 16,000 samples a second: silence, and the speech each time `speak`
// is called. Writes never block (a source that stops reading only drops samples), so the feeder
// can never hold a test.
export function feed_microphone(pulse: Pulse, speech_file: string): Feeder {
  const speech = readFileSync(speech_file);
  const fd = openSync(join(pulse.dir, 'mic.fifo'), constants.O_WRONLY | constants.O_NONBLOCK);
  const started = Date.now();
  let sent = 0;
  let pending = Buffer.alloc(0);
  const tick = setInterval(() => {
    const due = Math.floor(((Date.now() - started) / 1000) * 16_000) * 2;
    while (sent < due) {
      // At most 3,200 bytes a write: below the pipe's atomic size, so a write goes whole or not at all.
      const want = Math.min(due - sent, 3200);
      let chunk: Buffer;
      if (pending.length) {
        chunk = pending.subarray(0, want);
        pending = pending.subarray(chunk.length);
      } else chunk = Buffer.alloc(want);
      try {
        writeSync(fd, chunk);
      } catch {
        // the pipe is full (nobody records): these samples are dropped, the clock goes on
      }
      sent += chunk.length;
    }
  }, 20);
  return {
    speak() {
      pending = Buffer.concat([pending, speech]);
    },
    stop() {
      clearInterval(tick);
      closeSync(fd);
    },
  };
}

export interface SpeechFake {
  base: string;
  requests: { path: string; fields: Record<string, string>; bytes: number }[];
  stop(): Promise<void>;
}

export const FAKE_WORDS = 'The fake service heard these words.';

function form_fields(body: Buffer, type: string): Record<string, string> {
  const boundary = /boundary=([^;]+)/.exec(type)?.[1];
  const out: Record<string, string> = {};
  if (!boundary) return out;
  for (const part of body.toString('latin1').split('--' + boundary)) {
    const m = /name="([^"]+)"(?:; filename="[^"]*")?\r\n(?:[^\r\n]+\r\n)*\r\n([\s\S]*)\r\n$/.exec(part);
    if (m && !/filename=/.test(part)) out[m[1]] = m[2];
    else if (m) out[m[1]] = `<${m[2].length} bytes>`;
  }
  return out;
}

// A loopback server speaking the speech-to-text wire format of the online service: a phrase
// (dictation) is answered with its text; a whole file (a recording, asked with word times) with
// the same words, timed.
export async function speech_fake(): Promise<SpeechFake> {
  const requests: SpeechFake['requests'] = [];
  const server: Server = createServer((req: IncomingMessage, res) => {
    const parts: Buffer[] = [];
    req.on('data', (d: Buffer) => parts.push(d));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      const fields = form_fields(body, req.headers['content-type'] ?? '');
      requests.push({ path: req.url ?? '', fields, bytes: body.length });
      if (req.url !== '/v1/speech-to-text' || req.headers['xi-api-key'] !== 'test-speech-key') {
        res.writeHead(401, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ detail: { status: 'invalid_api_key', message: 'Invalid API key' } }));
        return;
      }
      let answer: unknown = { text: FAKE_WORDS };
      if (fields.timestamps_granularity === 'word') {
        const words = FAKE_WORDS.split(' ').flatMap((w, i) => [
          ...(i ? [{ text: ' ', type: 'spacing', start: i * 0.4, end: i * 0.4 }] : []),
          { text: w, type: 'word', start: i * 0.4, end: i * 0.4 + 0.35, speaker_id: 'speaker_0' },
        ]);
        answer = { text: FAKE_WORDS, words };
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    stop: () => new Promise<void>((r) => server.close(() => r())),
  };
}
