// The AI task panels end to end: the built page in Chromium against `zarni-host serve` on a temp
// vault, with AI on, the Claude service chosen, its key stored through the settings page in a
// private keyring, and the program's own Claude client pointed at a loopback fake of the Messages
// API (ZARNI_TEST_CLAUDE_BASE). Each flow ends in what it leaves on disk: the kept review note, the
// saved wiki page, the filed note and its history, the proofread note. Screenshots of every panel
// in both languages go to ZARNI_SHOTS.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { messages, open_browser, read_text, remove_home, SHOTS, start_host, wait_for, watch_page, type Host } from '../harness';
import { private_keyring, type Keyring } from '../panels/keyring';
import { json_pieces, numbered, proofread_piece, start_claude_fake, type ClaudeFake, type Piece } from './claude-fake';

const tables = messages();
const tr = { en: (key: string) => tables.en[key] ?? key, bn: (key: string) => tables.bn[key] ?? tables.en[key] ?? key };
const en = tr.en;
const bn = tr.bn;
const KEY = 'sk-ant-e2e-test-key-0123456789';

const stamp = (d: Date) => d.toISOString().slice(0, 19) + '+00:00';
const OLD = '2026-01-05T10:00:00+00:00';
const note_file = (body: string, when = stamp(new Date()), tags = '[]') => `---\ntags: ${tags}\ncreated: ${when}\nupdated: ${when}\n---\n\n${body}`;

const INBOX_NOTE = '00-inbox/কেনাকাটা.md';
const PROOF_NOTE = '02-notes/চিঠি.md';
const FILES: Record<string, string> = {
  // The ask and wiki notes, written long ago so that the week's review leaves them out.
  '02-notes/Tomatoes.md': note_file('## Watering\n\nTomatoes need six hours of sun and deep watering twice a week.\n', OLD),
  '02-notes/Compost.md': note_file('## Feeding\n\nThe compost for the tomatoes is turned every Sunday.\n', OLD),
  '02-notes/Seeds.md': note_file('The tomatoes seeds came from the market in March.\n', OLD),
  '02-notes/Harvest.md': note_file('Last year the tomatoes gave twelve kilos.\n', OLD),
  // This week's notes.
  '02-notes/বাগান.md': note_file('# বাগান\n\nএই সপ্তাহে বাগানে নতুন চারা লাগানো হলো। সার কিনতে হবে।\n'),
  '02-notes/বই.md': note_file('# বই\n\nবাগান নিয়ে একটি বই পড়া শুরু করেছি।\n'),
  [INBOX_NOTE]: note_file('বাজার থেকে চাল, ডাল আর সবজি আনতে হবে।\n'),
  [PROOF_NOTE]: note_file('আমি কাল বাজারে গিয়েছলাম এবং মাছ কিনলাম। সন্ধ্যায় বৃস্টি হল।\n'),
};

let browser: Awaited<ReturnType<typeof open_browser>>;
let keyring: Keyring;
let fake: ClaudeFake;
let host: Host;
let vault: string;

function prepared_home(): { home: string; vault: string } {
  const home = execFileSync('mktemp', ['-d', '/tmp/zarni-e2e-XXXXXX']).toString().trim();
  const v = join(home, 'Documents', 'Zarni');
  for (const [rel, text] of Object.entries(FILES)) {
    mkdirSync(join(v, rel, '..'), { recursive: true });
    writeFileSync(join(v, rel), text);
  }
  mkdirSync(join(home, 'config', 'app.zarni.desktop'), { recursive: true });
  writeFileSync(join(home, 'config', 'app.zarni.desktop', 'settings.json'),
    JSON.stringify({ locale: 'en', vault: v, tour_seen: true, ai_enabled: true, ai_provider: 'claude' }));
  return { home, vault: v };
}

type Zarni = { __zarni: { invoke: (n: string, a?: unknown) => Promise<unknown> } };

async function open_main(lang: 'en' | 'bn'): Promise<{ page: Page; problems: string[] }> {
  const page = await browser.context.newPage();
  const problems = watch_page(page);
  await page.goto(host.url);
  await page.locator('header.header').waitFor();
  await set_lang(page, lang);
  // Every notice shown is kept, so a test can read one after it has gone.
  await page.evaluate(() => {
    const w = window as unknown as { __shown: { key: string; text: string }[] };
    w.__shown = [];
    new MutationObserver(() => {
      for (const n of document.querySelectorAll('.notice')) {
        const key = n.getAttribute('data-key') ?? '';
        const text = n.querySelector('span')?.textContent ?? '';
        if (!w.__shown.some((s) => s.key === key && s.text === text)) w.__shown.push({ key, text });
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  return { page, problems };
}

async function set_lang(page: Page, lang: 'en' | 'bn') {
  if ((await page.evaluate(() => document.documentElement.lang)) === lang) return;
  await page.locator(`button[data-lang="${lang}"]`).click();
  await wait_for(async () => (await page.evaluate(() => document.documentElement.lang)) === lang, 'the language ' + lang);
}

const shown = (page: Page, key: string) =>
  page.evaluate((k) => (window as unknown as { __shown: { key: string; text: string }[] }).__shown.filter((s) => s.key === k).map((s) => s.text), key);

// A screenshot in each language, the current one first; the page is left in the other.
async function shots(page: Page, name: string, first: 'en' | 'bn') {
  const second = first === 'en' ? 'bn' : 'en';
  await page.screenshot({ path: join(SHOTS, `${name}-${first}.png`) });
  await set_lang(page, second);
  await page.screenshot({ path: join(SHOTS, `${name}-${second}.png`) });
}

const git = (...args: string[]) => execFileSync('git', ['-C', vault, ...args], { encoding: 'utf8' });

beforeAll(async () => {
  browser = await open_browser();
  keyring = await private_keyring();
  fake = await start_claude_fake(KEY);
  const prepared = prepared_home();
  vault = prepared.vault;
  host = await start_host([], prepared.home, { DBUS_SESSION_BUS_ADDRESS: keyring.address, ZARNI_TEST_CLAUDE_BASE: fake.base });

  // The key goes in through the settings page, as a person stores it.
  const { page, problems } = await open_main('en');
  await page.locator('[data-cmd="settings"]').click();
  await page.locator('.tabs button[data-tab="keys"]').click();
  const form = page.locator('form.key-form[data-service="claude"]');
  await form.locator('input[type="password"]').fill(KEY);
  await form.locator('button[type="submit"]').click();
  await wait_for(async () => (await form.locator('span').first().textContent()) === en('ui.settings.key_saved'), 'the key saved');
  // The tomato notes are in the index before anything asks about them.
  await wait_for(() => page.evaluate(async () =>
    ((await (window as unknown as Zarni).__zarni.invoke('search_notes', { query: 'tomatoes' })) as unknown[]).length === 4), 'the index');
  expect(problems).toEqual([]);
  await page.close();
});

afterAll(async () => {
  await host?.stop();
  if (host) remove_home(host);
  await fake?.stop();
  await keyring?.stop();
  await browser?.close();
});

// The key reached the service, and nothing the page or the host printed shows it.
function key_kept_secret(page_text: string) {
  expect(fake.requests.length).toBeGreaterThan(0);
  for (const r of fake.requests) expect(r.headers['x-api-key']).toBe(KEY);
  expect(page_text).not.toContain(KEY);
  expect(host.lines.some((l) => l.includes(KEY))).toBe(false);
}

describe('ask panel', () => {
  it('numbers the cited sources by first citation, one button per source in a block, and Stop keeps the text so far', async () => {
    const { page, problems } = await open_main('en');
    const quote = (doc: { text: string }) => doc.text.split(/(?<=\.)\s/)[0];
    let docs: { title: string; text: string }[] = [];
    fake.answer('ask', (r) => {
      docs = r.documents;
      // Block 0 cites [1], then [2, 3], then [1] again with another quote; block 1 cites the second source.
      const pieces: Piece[] = [
        { block: 0, text: 'Tomatoes want full sun' },
        { block: 0, cite: 2, quote: quote(docs[2]) },
        { block: 0, text: ', deep watering and compost' },
        { block: 0, cite: 0, quote: quote(docs[0]) },
        { block: 0, cite: 1, quote: quote(docs[1]) },
        { block: 0, text: ' — and "good" seeds.' },
        { block: 0, cite: 2, quote: docs[2].text.slice(0, 12) },
        { block: 1, cite: 0, quote: quote(docs[0]) },
        { block: 1, text: 'Last year gave a good harvest.' },
      ];
      return { pieces };
    });
    await page.getByRole('button', { name: en('ui.header.ask'), exact: true }).click();
    const panel = page.locator('.ask-panel');
    await panel.locator('textarea').fill('How do tomatoes grow?');
    await panel.locator('textarea').press('Enter');
    await expect.poll(() => panel.getAttribute('data-phase')).toBe('complete');

    const asked = fake.requests.filter((r) => r.kind === 'ask');
    expect(asked.length).toBe(1);
    expect(asked[0].body.stream).toBe(true);
    expect(asked[0].text).toContain('Question: How do tomatoes grow?');
    expect(docs.map((d) => d.title).sort()).toEqual(['Compost > Feeding', 'Harvest', 'Seeds', 'Tomatoes > Watering']);
    const label = (k: number) => docs[k].title.replaceAll(' > ', ' › ');

    const blocks = panel.locator('.ask-block');
    expect(await blocks.count()).toBe(2);
    const block_text = (i: number) => blocks.nth(i).evaluate((p) => {
      const copy = p.cloneNode(true) as HTMLElement;
      copy.querySelectorAll('button').forEach((b) => b.remove());
      return copy.textContent!.trim();
    });
    expect(await block_text(0)).toBe('Tomatoes want full sun, deep watering and compost — and "good" seeds.');
    const buttons = (i: number) => blocks.nth(i).locator('button.cite').evaluateAll((l) =>
      l.map((b) => ({ source: b.getAttribute('data-source'), number: b.textContent, title: b.getAttribute('title') })));
    expect(await buttons(0)).toEqual([
      { source: '2', number: '1', title: `${en('ui.ask.open_source')}: ${label(2)}` },
      { source: '0', number: '2', title: `${en('ui.ask.open_source')}: ${label(0)}` },
      { source: '1', number: '3', title: `${en('ui.ask.open_source')}: ${label(1)}` },
    ]);
    expect(await buttons(1)).toEqual([{ source: '0', number: '2', title: `${en('ui.ask.open_source')}: ${label(0)}` }]);
    // The sources list: the three cited ones in the same order, each with its first quote; the fourth is unused.
    const listed = panel.locator('.ask-sources li');
    expect(await listed.evaluateAll((l) => l.map((e) => e.getAttribute('data-source')))).toEqual(['2', '0', '1']);
    expect(await listed.nth(0).locator('.quote').textContent()).toBe(quote(docs[2]));
    expect(await panel.locator('.ask-unused summary').textContent()).toBe(`${en('ui.ask.unused')} (1)`);
    await shots(page, 'ai-ask', 'en');
    await expect.poll(() => blocks.nth(0).locator('button.cite').allTextContents()).toEqual(['১', '২', '৩']);

    // A click on a source button opens its note.
    await blocks.nth(0).locator('button.cite').first().click();
    await expect.poll(() => page.locator('.note-title').inputValue()).toBe(docs[2].title.split(' > ')[0]);

    // A second question streamed slowly: Stop ends it "cancelled" with the text so far kept.
    await set_lang(page, 'en');
    fake.answer('ask', () => ({ pieces: [{ block: 0, text: 'Tomatoes grow best ' }, { block: 0, text: 'in warm weather' }], hold: true }));
    await panel.locator('textarea').fill('When do tomatoes grow best?');
    await panel.locator('textarea').press('Enter');
    await expect.poll(() => block_text(0)).toBe('Tomatoes grow best in warm weather');
    expect(await panel.getAttribute('data-phase')).toBe('answering');
    await panel.locator('[data-cmd="ask-stop"]').click();
    await expect.poll(() => panel.getAttribute('data-phase')).toBe('cancelled');
    expect(await block_text(0)).toBe('Tomatoes grow best in warm weather');
    expect(await panel.locator('p.note').last().textContent()).toBe(en('ui.ask.cancelled'));
    const slow = fake.requests.filter((r) => r.kind === 'ask')[1];
    await wait_for(() => slow.hung_up, 'the client to hang up');
    await shots(page, 'ai-ask-stopped', 'en');

    // Closing the panel while an answer streams stops it too.
    await set_lang(page, 'en');
    await panel.locator('textarea').fill('Where do tomatoes grow?');
    await panel.locator('textarea').press('Enter');
    await expect.poll(() => block_text(0)).toBe('Tomatoes grow best in warm weather');
    await panel.locator('button.close').click();
    const closed = fake.requests.filter((r) => r.kind === 'ask')[2];
    await wait_for(() => closed.hung_up, 'the client to hang up after closing');
    const ids = host.calls('ask').map((a) => (a as { id: number }).id);
    expect(ids.length).toBe(3);
    const cancelled = () => new Set(host.calls('cancel_ask').map((a) => (a as { id: number }).id));
    await wait_for(() => cancelled().has(ids[2]), 'cancel_ask on closing');
    expect(cancelled()).toEqual(new Set([ids[1], ids[2]]));

    // A key the service refuses: the error in place, and a button to the AI settings.
    fake.set_key('sk-ant-another-key');
    try {
      await page.getByRole('button', { name: en('ui.header.ask'), exact: true }).click();
      await panel.locator('textarea').fill('How do tomatoes grow?');
      await panel.locator('textarea').press('Enter');
      await expect.poll(() => panel.getAttribute('data-phase')).toBe('failed');
      expect(await panel.locator('p.error').textContent()).toBe(en('err.ai.key_invalid'));
      await panel.getByRole('button', { name: en('ui.ask.open_settings'), exact: true }).click();
      await expect.poll(() => page.locator('.tabs button[data-tab="ai"]').getAttribute('aria-selected')).toBe('true');
    } finally {
      fake.set_key(KEY);
    }
    key_kept_secret(await page.content());
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('review panel', () => {
  it('writes the weekly review from this week\'s notes and keeps it as a note', async () => {
    const { page, problems } = await open_main('bn');
    await page.getByRole('button', { name: bn('ui.header.review'), exact: true }).click();
    const panel = page.locator('.review-panel');
    // Stopping a review while it streams says it was stopped, with no error.
    fake.answer('review', () => ({ pieces: [{ block: 0, text: '{"summary":"এই সপ্তাহে' }], hold: true }));
    await panel.locator('[data-cmd="review-write"]').click();
    await wait_for(() => fake.requests.some((r) => r.kind === 'review'), 'the review request');
    await panel.locator('[data-cmd="review-stop"]').click();
    await expect.poll(() => panel.locator('.review-week p.note').allTextContents()).toContain(bn('ui.review.stopped'));
    await wait_for(() => fake.requests.find((r) => r.kind === 'review')!.hung_up, 'the client to hang up');
    expect(await panel.locator('.error').count()).toBe(0);

    let names: string[] = [];
    fake.answer('review', (r) => {
      names = numbered(r.text, 'note').map((n) => n.name);
      return {
        pieces: json_pieces({
          summary: 'এই সপ্তাহে বাগান আর একটি বই নিয়ে লেখা হয়েছে।',
          themes: [{ title: 'বাগান', text: 'নতুন চারা লাগানো হয়েছে, বই পড়া চলছে।', notes: [0, 1, 7] }],
          tasks: [{ text: 'সার কেনা', note: 0 }],
          links: [{ from: 0, to: 1, reason: 'দুটিই বাগান নিয়ে।' }],
        }),
      };
    });
    await panel.locator('[data-cmd="review-write"]').click();
    const answer = panel.locator('.review-answer');
    await answer.waitFor();
    const req = fake.requests.filter((r) => r.kind === 'review');
    expect(req.length).toBe(2);
    expect(req[1].text).toContain('Interface language: Bengali');
    // This week's four notes went out; the old tomato notes did not.
    expect([...names].sort()).toEqual(['কেনাকাটা', 'চিঠি', 'বই', 'বাগান'].sort());
    expect(await answer.locator('.review-summary').textContent()).toBe('এই সপ্তাহে বাগান আর একটি বই নিয়ে লেখা হয়েছে।');
    // A note number past the list gives no chip.
    expect(await answer.locator('.review-theme .chip').allTextContents()).toEqual([names[0], names[1]]);
    await shots(page, 'ai-review', 'bn');

    const before = existsSync(join(vault, '01-daily')) ? readdirSync(join(vault, '01-daily')) : [];
    await answer.locator('[data-cmd="review-keep"]').click();
    await expect.poll(() => answer.count()).toBe(0);
    const fresh = readdirSync(join(vault, '01-daily')).filter((f) => !before.includes(f));
    expect(fresh.length).toBe(1);
    const text = read_text(join(vault, '01-daily', fresh[0]))!;
    expect(text).toMatch(/^---\n[\s\S]*\n---\n/);
    for (const part of ['এই সপ্তাহে বাগান আর একটি বই নিয়ে লেখা হয়েছে।', `## ${en('review.themes')}`, '### বাগান',
      `[[${names[0]}]], [[${names[1]}]]`, `## ${en('review.tasks')}`, `- সার কেনা — [[${names[0]}]]`,
      `[[${names[0]}]] ↔ [[${names[1]}]]: দুটিই বাগান নিয়ে।`])
      expect(text).toContain(part);
    const title = fresh[0].replace(/\.md$/, '');
    await expect.poll(() => shown(page, 'status.review_kept')).toEqual([en('status.review_kept').replace('%{title}', title)]);
    await expect.poll(() => page.locator('.note-title').inputValue()).toBe(title);
    expect(git('log', '-1', '--format=%s').trim()).toBe(`Review 01-daily/${fresh[0]}`);
    key_kept_secret(await page.content());
    expect(problems).toEqual([]);
    await page.close();
  });

  it('drafts a wiki page on a topic, lists its conflicts, saves it, and a later draft of that page updates it', async () => {
    const { page, problems } = await open_main('en');
    let passages: { name: string }[] = [];
    const BODY = (p: { name: string }[]) =>
      `Tomatoes need sun and water. [[${p[0].name}]]\n\n## Feeding\n\nCompost is turned every week. [[${p[1].name}]]`;
    fake.answer('wiki', (r) => {
      passages = numbered(r.text, 'passage');
      const topic = /^Topic: (.*)$/m.exec(r.text)![1];
      if (topic === 'compost') return { pieces: json_pieces({ title: 'Compost heap', body: 'Turned weekly.', conflicts: [] }) };
      if (topic === 'Growing tomatoes')
        return { pieces: json_pieces({ title: 'Growing tomatoes', body: BODY(passages) + '\n\n## Harvest\n\nTwelve kilos last year.', conflicts: [] }) };
      return {
        pieces: json_pieces({
          title: 'Growing tomatoes',
          body: BODY(passages),
          conflicts: [{
            about: 'How often the compost is turned',
            first: { passage: 1, sentence: 'The compost for the tomatoes is turned every Sunday.' },
            second: { passage: 0, sentence: 'Tomatoes need six hours of sun and deep watering twice a week.' },
          }],
        }, 4),
      };
    });
    await page.getByRole('button', { name: en('ui.header.review'), exact: true }).click();
    const panel = page.locator('.review-panel');
    const topic = panel.locator('.review-wiki input');
    const draft = page.locator('.wiki-draft');
    const title = draft.locator('.draft-title');
    // A draft on one topic, then one on another while the first is shown: the view shows the second.
    await topic.fill('compost');
    await panel.locator('[data-cmd="review-draft"]').click();
    await expect.poll(() => title.inputValue()).toBe('Compost heap');
    await topic.fill('tomatoes');
    await panel.locator('[data-cmd="review-draft"]').click();
    await expect.poll(() => draft.locator('h2').allTextContents()).toEqual(['Feeding']);
    const req = fake.requests.filter((r) => r.kind === 'wiki');
    expect(req.length).toBe(2);
    expect(req[1].text).toContain('Topic: tomatoes');
    expect(req[1].text).not.toContain('<current_page>');
    expect(passages.length).toBe(4);
    expect(await title.inputValue()).toBe('Growing tomatoes');
    expect(await title.isDisabled()).toBe(false);
    expect(await draft.locator('p.note').textContent()).toBe(`${en('ui.draft.new')} ${en('ui.draft.sources').replace('%{count}', '4')}`);
    const conflict = panel.locator('.review-conflict');
    expect(await conflict.count()).toBe(1);
    expect(await conflict.locator('strong').textContent()).toBe('How often the compost is turned');
    expect(await conflict.locator('.chip').allTextContents()).toEqual([passages[1].name, passages[0].name]);
    await shots(page, 'ai-wiki', 'en');
    await set_lang(page, 'en');

    await draft.locator('[data-cmd="draft-save"]').click();
    const saved = join(vault, '05-wiki', 'Growing tomatoes.md');
    await wait_for(() => existsSync(saved), 'the wiki page');
    expect(read_text(saved)).toContain(BODY(passages));
    expect(existsSync(join(vault, '05-wiki', 'Compost heap.md'))).toBe(false);
    await expect.poll(() => shown(page, 'status.wiki_saved')).toEqual([en('status.wiki_saved').replace('%{title}', 'Growing tomatoes')]);
    await expect.poll(() => page.locator('.note-title').inputValue()).toBe('Growing tomatoes');
    expect(await page.locator('.wiki-draft').count()).toBe(0);
    expect(git('log', '-1', '--format=%s').trim()).toBe('Wiki 05-wiki/Growing tomatoes.md');

    // Drafting the saved page's title again sends the page as it is and saves a new version of it.
    await topic.fill('Growing tomatoes');
    await panel.locator('[data-cmd="review-draft"]').click();
    await expect.poll(() => draft.locator('h2').allTextContents()).toEqual(['Feeding', 'Harvest']);
    expect(fake.requests.filter((r) => r.kind === 'wiki')[2].text).toContain('<current_page>\n' + BODY(passages));
    expect(await title.isDisabled()).toBe(true);
    expect(await draft.locator('p.note').textContent()).toContain(en('ui.draft.updates'));
    await draft.locator('[data-cmd="draft-save"]').click();
    await wait_for(() => (read_text(saved) ?? '').includes('## Harvest\n\nTwelve kilos last year.'), 'the new version');
    expect(git('log', '-1', '--format=%s').trim()).toBe('Wiki 05-wiki/Growing tomatoes.md');
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('filing bar', () => {
  it('files an inbox note where the AI proposes, with the tags as edited, in the vault history', async () => {
    const { page, problems } = await open_main('bn');
    let folders: string[] = [];
    fake.answer('filing', (r) => {
      const schema = (r.body.output_config as { format: { schema: { properties: { folder: { enum: string[] } } } } }).format.schema;
      folders = schema.properties.folder.enum;
      return { pieces: [{ block: 0, text: JSON.stringify({ folder: '03-projects', title: 'বাজারের তালিকা', tags: ['বাজার', 'খাবার'], reason: 'কেনাকাটার কাজের তালিকা।' }) }] };
    });
    // The inbox count in the tree is written in the language's digits.
    await expect.poll(() => page.locator('.tree .count').textContent()).toBe('১');
    await page.locator(`.tree button.note[data-path="${INBOX_NOTE}"]`).click();
    const bar = page.locator('.filing-bar');
    await bar.locator('[data-cmd="filing-suggest"]').click();
    const form = bar.locator('.filing-form');
    await form.waitFor();
    const req = fake.requests.filter((r) => r.kind === 'filing');
    expect(req.length).toBe(1);
    expect(req[0].body.stream).toBeUndefined();
    expect(folders).toContain('03-projects');
    expect(folders).not.toContain('00-inbox');
    expect(req[0].text).toContain('বাজার থেকে চাল, ডাল আর সবজি আনতে হবে।');
    expect(await form.locator('.filing-reason').textContent()).toBe('কেনাকাটার কাজের তালিকা।');
    expect(await form.locator('[data-field="title"]').inputValue()).toBe('বাজারের তালিকা');
    expect(await form.locator('[data-field="folder"]').inputValue()).toBe('03-projects');
    expect(await form.locator('[data-field="tags"]').inputValue()).toBe('বাজার, খাবার');
    await shots(page, 'ai-filing', 'bn');
    await set_lang(page, 'bn');

    // A tag named twice, blanks and an empty item: each tag goes once.
    await form.locator('[data-field="tags"]').fill(' বাজার , খাবার,, বাজার, সংসার ');
    const label = (await form.locator('[data-field="folder"] option:checked').textContent())!.trim();
    await form.locator('[data-cmd="filing-accept"]').click();
    const filed = join(vault, '03-projects', 'বাজারের তালিকা.md');
    await wait_for(() => existsSync(filed) && !existsSync(join(vault, INBOX_NOTE)), 'the filed note');
    const text = read_text(filed)!;
    expect(text).toMatch(/^---\n[^]*\ntags:\n- বাজার\n- খাবার\n- সংসার\n---\n/);
    expect(text).toContain('বাজার থেকে চাল, ডাল আর সবজি আনতে হবে।');
    expect(host.calls('apply_filing').at(-1)).toEqual({ path: INBOX_NOTE, title: 'বাজারের তালিকা', folder: '03-projects', tags: ['বাজার', 'খাবার', 'সংসার'] });
    await expect.poll(() => shown(page, 'status.filed')).toEqual([
      bn('status.filed').replace('%{title}', 'বাজারের তালিকা').replace('%{folder}', label)]);
    await expect.poll(() => page.locator('.note-title').inputValue()).toBe('বাজারের তালিকা');
    expect(await page.locator('.filing-bar').count()).toBe(0);
    // The history tells the whole filing: the tags, the new name, the move out of the inbox.
    const log = git('-c', 'core.quotePath=false', 'log', '-4', '--format=%s').trim().split('\n');
    expect(log.slice(0, 3)).toEqual([
      'Move 00-inbox/বাজারের তালিকা.md -> 03-projects/বাজারের তালিকা.md',
      `Rename ${INBOX_NOTE} -> 00-inbox/বাজারের তালিকা.md`,
      `Tag ${INBOX_NOTE}`,
    ]);
    expect(git('-c', 'core.quotePath=false', 'ls-files', '03-projects')).toContain('03-projects/বাজারের তালিকা.md');
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('proofreading view', () => {
  it('offers the AI\'s word and paragraph corrections; the ones taken change the note file, the one left does not', async () => {
    const { page, problems } = await open_main('bn');
    fake.answer('proofread', (r) => {
      // Two words mended and a new paragraph marked before the second sentence.
      const corrected = proofread_piece(r.text).replace('গিয়েছলাম', 'গিয়েছিলাম').replace('বৃস্টি', 'বৃষ্টি').replace('। সন্ধ্যায়', '। ¶সন্ধ্যায়');
      // The corrected text in two pieces, then the summary after its "===" line.
      const half = Math.floor(corrected.length / 2);
      return { pieces: [{ block: 0, text: corrected.slice(0, half) }, { block: 0, text: corrected.slice(half) },
        { block: 0, text: '\n===\nদুটি বানান ঠিক করা হয়েছে, একটি নতুন অনুচ্ছেদ।' }] };
    });
    await page.locator(`.tree button.note[data-path="${PROOF_NOTE}"]`).click();
    await page.locator('.note-text .tiptap').waitFor();
    await page.getByRole('button', { name: bn('ui.proofread.button'), exact: true }).click();
    const view = page.locator('.proofread-view');
    await expect.poll(() => view.locator('p.note').first().textContent()).toBe(bn('ui.proofread.sent').replace('%{service}', 'Claude (Anthropic)'));
    await view.locator('[data-cmd="proofread-start"]').click();
    const items = view.locator('ul.corrections li');
    await expect.poll(() => items.count()).toBe(3);
    const req = fake.requests.filter((r) => r.kind === 'proofread');
    expect(req.length).toBe(1);
    expect(proofread_piece(req[0].text)).toBe('আমি কাল বাজারে গিয়েছলাম এবং মাছ কিনলাম। সন্ধ্যায় বৃস্টি হল।');
    expect(req[0].text).toContain('Summary language: Bengali');
    expect(await items.evaluateAll((l) => l.map((e) => [e.getAttribute('data-kind'), e.querySelector('del')?.textContent ?? null, e.querySelector('ins')?.textContent ?? null])))
      .toEqual([['word', 'গিয়েছলাম', 'গিয়েছিলাম'], ['break', null, null], ['word', 'বৃস্টি', 'বৃষ্টি']]);
    expect(await items.nth(1).locator('.correction').textContent()).toContain('¶ সন্ধ্যায় বৃস্টি হল।');
    expect(await view.locator('> p:not(.note)').first().textContent()).toBe('দুটি বানান ঠিক করা হয়েছে, একটি নতুন অনুচ্ছেদ।');
    await shots(page, 'ai-proofread', 'bn');
    await set_lang(page, 'bn');

    // The first word, then the new paragraph after it (its place shifted by the word taken); the last word is left.
    await items.nth(0).locator('[data-cmd="proof-take"]').click();
    await expect.poll(() => items.count()).toBe(2);
    await items.nth(0).locator('[data-cmd="proof-take"]').click();
    await expect.poll(() => items.count()).toBe(1);
    await items.nth(0).getByRole('button', { name: bn('ui.proof.leave'), exact: true }).click();
    await expect.poll(() => view.textContent()).toContain(bn('ui.proof.done').replace('%{taken}', '২').replace('%{left}', '১'));
    const path = join(vault, PROOF_NOTE);
    await wait_for(() => (read_text(path) ?? '').includes('কিনলাম।\n\nসন্ধ্যায়'), 'the proofread note saved');
    const text = read_text(path)!;
    expect(text).toContain('\nআমি কাল বাজারে গিয়েছিলাম এবং মাছ কিনলাম।\n\nসন্ধ্যায় বৃস্টি হল।\n');
    expect(text).not.toContain('গিয়েছলাম');
    key_kept_secret(await page.content());
    expect(problems).toEqual([]);
    await page.close();
  });
});
