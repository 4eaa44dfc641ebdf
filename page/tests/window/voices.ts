// A loopback server speaking the online voice service's wire format (ElevenLabs, reached through
// ZARNI_TEST_ELEVENLABS_BASE): the voice catalogue, and speech answered with the MP3 of the build's
// voice fixtures whatever the text. Requests are kept so that a test sees which texts were sent.
import { createServer, type IncomingMessage, type Server } from 'node:http';
import { readFileSync } from 'node:fs';

export const VOICE_KEY = 'test-voice-key';

export interface VoiceFake {
  base: string;
  speech: { voice: string; text: string }[];
  // Requests the fake does not know.
  unknown: string[];
  // Answer speech with bytes that start as an MP3 but are none, which no player can play.
  broken: boolean;
  stop(): Promise<void>;
}

export async function voice_fake(mp3_file: string): Promise<VoiceFake> {
  const mp3 = readFileSync(mp3_file);
  const speech: VoiceFake['speech'] = [];
  const fake: VoiceFake = { base: '', speech, unknown: [], broken: false, stop: () => new Promise<void>((r) => server.close(() => r())) };
  const server: Server = createServer((req: IncomingMessage, res) => {
    const parts: Buffer[] = [];
    req.on('data', (d: Buffer) => parts.push(d));
    req.on('end', () => {
      const url = new URL(req.url ?? '/', 'http://x');
      if (req.headers['xi-api-key'] !== VOICE_KEY) {
        res.writeHead(401, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ detail: { status: 'invalid_api_key', message: 'Invalid API key' } }));
        return;
      }
      if (req.method === 'GET' && url.pathname === '/v1/voices') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ voices: [{ voice_id: 'v-ada', name: 'Ada', labels: { gender: 'female', accent: 'british' } }] }));
        return;
      }
      const m = /^\/v1\/text-to-speech\/([^/]+)$/.exec(url.pathname);
      if (req.method === 'POST' && m) {
        const body = JSON.parse(Buffer.concat(parts).toString('utf8') || '{}');
        speech.push({ voice: decodeURIComponent(m[1]), text: String(body.text ?? '') });
        const sound = fake.broken ? Buffer.concat([Buffer.from('ID3\x04\0\0\0\0\0\0', 'latin1'), Buffer.alloc(4096, 0x5a)]) : mp3;
        res.writeHead(200, { 'content-type': 'audio/mpeg', 'content-length': String(sound.length) });
        res.end(sound);
        return;
      }
      fake.unknown.push(`${req.method} ${req.url}`);
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"detail":"not found"}');
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const a = server.address();
  const port = typeof a === 'object' && a ? a.port : 0;
  fake.base = `http://127.0.0.1:${port}`;
  return fake;
}
