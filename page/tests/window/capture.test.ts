// The quick-capture window in the real program: its controls (text area, dictation button, line,
// save button), typed text with dictated words put in at the caret, Ctrl+Enter saving into the
// inbox and closing the window, Escape closing it. The microphone is a pipe source of a private
// sound server; the speech service is the loopback fake of the media tests.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { wait_for } from '../e2e/harness';
import { FAKE_WORDS, feed_microphone, speech_fake, type Feeder, type SpeechFake } from '../e2e/media/world';
import { LIMIT, start_world, type PageTarget, type World } from './window';

const FIXTURES = process.env.ZARNI_PAGE_FIXTURES ?? '';

let world: World;
let fake: SpeechFake;
let mic: Feeder;
let capture: PageTarget;

beforeAll(async () => {
  fake = await speech_fake();
  world = await start_world({
    settings: { dictation_language: 'en', dictation_engine: 'elevenlabs', dictation_engine_en: 'elevenlabs' },
    env: { ZARNI_TEST_ELEVENLABS_BASE: fake.base },
  });
  mic = feed_microphone(world.pulse, join(FIXTURES, 'speech-16k.raw'));
  await world.invoke('set_dictation_key', { service: 'elevenlabs', key: 'test-speech-key' });
});

afterAll(async () => {
  mic?.stop();
  await world?.stop();
  await fake?.stop();
});

const value = () => capture.eval<string>(`document.querySelector('.capture textarea').value`);

async function open_capture() {
  await world.invoke('open_capture', { text: null });
  capture ??= await world.capture();
  await wait_for(() => world.visible('capture'), 'the capture window', LIMIT);
}

function inbox(): string[] {
  const dir = join(world.vault, '00-inbox');
  try {
    return readdirSync(dir).filter((f) => f.endsWith('.md')).map((f) => readFileSync(join(dir, f), 'utf8'));
  } catch {
    return [];
  }
}

describe('the capture window', () => {
  it('has its text area, dictation button, line and save button', async () => {
    await open_capture();
    const controls = await capture.eval<Record<string, boolean>>(`(() => ({
      text: !!document.querySelector('.capture textarea'),
      dictation: !!document.querySelector('.capture .capture-foot .dictation button'),
      line: !!document.querySelector('.capture .capture-line'),
      save: !!document.querySelector('.capture [data-cmd="capture-save"]'),
    }))()`);
    expect(controls).toEqual({ text: true, dictation: true, line: true, save: true });
  });

  it('puts dictated words after the typed ones, and Ctrl+Enter saves them into the inbox and closes', async () => {
    await open_capture();
    await world.click(capture, '.capture textarea');
    world.type('Typed first');
    await wait_for(async () => (await value()) === 'Typed first', 'the typed text', LIMIT);

    await world.click(capture, '.capture .dictation button');
    await capture.until(`document.querySelector('.capture .dictation').dataset.dictation === 'listening'`, 'listening');
    mic.speak();
    await wait_for(async () => (await value()) === 'Typed first ' + FAKE_WORDS, 'the dictated words', LIMIT);
    await world.click(capture, '.capture .dictation button');
    await capture.until(`document.querySelector('.capture .dictation').dataset.dictation === 'idle'`, 'the dictation to stop');
    expect(fake.requests[0]?.fields).toMatchObject({ language_code: 'en' });

    await world.click(capture, '.capture textarea');
    world.keys('ctrl+Return');
    await wait_for(() => inbox().some((t) => t.includes('Typed first ' + FAKE_WORDS)), 'the inbox note', LIMIT);
    await wait_for(() => !world.visible('capture'), 'the capture window to close', LIMIT);
  });

  it('closes with Escape and keeps nothing', async () => {
    await open_capture();
    const notes = inbox().length;
    await world.click(capture, '.capture textarea');
    world.type('Not kept');
    world.keys('Escape');
    await wait_for(() => !world.visible('capture'), 'the capture window to close', LIMIT);
    expect(inbox().length).toBe(notes);
  });
});
