// The manual's search, the passages chosen for a help question, and a help answer's clean-up.
import { describe, expect, it } from 'vitest';
import {
  chapter_passages, choose_passages, clean_answer, cited_passages, help_event, manual_search, new_turn, query_words,
  question_language, text_words, turn_citations, turn_paragraphs, words_match, type Chapter, type HelpEvent, type Passage,
} from '../../src/lib/help';

const ch = (id: string, body: string): Chapter => ({ id, title: body.split('\n')[0].replace(/^# /, ''), body });

describe('passages of a chapter', () => {
  it('cuts at headings, numbers level-2 and level-3 sections, drops pictures and bold marks', () => {
    const c = ch('08-backup', '# Backup\n\nIntro **text**.\n\n## Copies\nUnder the heading.\n\n![a](diagrams/x.svg)\n\nMore.\n\n### Detail\n\n#### Small\n\nlast');
    expect(chapter_passages(c).map((p) => [p.heading, p.section, p.title, p.text])).toEqual([
      ['', 0, 'Backup', 'Intro text.'],
      ['Copies', 1, 'Backup > Copies', 'Under the heading.\n\nMore.'],
      ['Detail', 2, 'Backup > Detail', '#### Small\n\nlast'],
    ]);
  });

  it('a long block without blank lines is cut at sentence ends into passages of at most 760', () => {
    const sentence = (n: number) => `This is sentence number ${n} of a long paragraph that goes on.`;
    const bn = 'এটি একটি লম্বা বাক্য যা অনেক দূর পর্যন্ত চলে যায় এবং থামে না। ';
    const body = '# Long\n\n' + Array.from({ length: 40 }, (_, n) => sentence(n)).join(' ') + '\n\n' + bn.repeat(30);
    const passages = chapter_passages(ch('01-start', body));
    expect(passages.length).toBeGreaterThan(2);
    for (const p of passages) {
      expect(p.text.length).toBeLessThanOrEqual(760);
      expect(p.text).toMatch(/[.।]$/);
    }
    expect(passages.map((p) => p.text).join(' ').replace(/\s+/g, ' ')).toBe(
      (Array.from({ length: 40 }, (_, n) => sentence(n)).join(' ') + ' ' + bn.repeat(30)).replace(/\s+/g, ' ').trim(),
    );
  });

  it('gathers small blocks up to 760 characters', () => {
    const block = 'x'.repeat(400);
    const passages = chapter_passages(ch('01-start', `# T\n\n${block}\n\n${block}\n\n${block}`));
    expect(passages.map((p) => p.text.length)).toEqual([400, 400, 400]);
    const small = chapter_passages(ch('01-start', `# T\n\n${'y'.repeat(300)}\n\n${'y'.repeat(300)}`));
    expect(small).toHaveLength(1);
  });
});

describe('words', () => {
  it.each([
    ['How do I back-up my notes?', ['how', 'do', 'back', 'up', 'my', 'notes']],
    ['গুগলের এপিআই কী আর এআই', ['google', 'api', 'কী', 'আর', 'ai']],
    ['PDF ও Word-এ', ['pdf', 'word']],
  ] as [string, string[]][])('text words of %j', (text, want) => {
    expect(text_words(text)).toEqual(want);
  });

  it.each([
    ['How do I back up my notes?', ['back', 'up', 'notes']],
    ['আমি কীভাবে নোটের ব্যাকআপ রাখব?', ['নোটের', 'ব্যাকআপ', 'রাখব']],
    ['Can I upload documents?', ['upload', 'documents', 'bring', 'আনুন', 'import', 'pdf', 'word', 'file', 'ফাইল']],
    ['what is zarni', []],
  ])('query words of %j', (q, want) => {
    expect(query_words(q)).toEqual(want);
  });

  it.each([
    ['How do I back up?', 'bn', 'en'],
    ['ব্যাকআপ কীভাবে?', 'en', 'bn'],
    ['PDF কীভাবে বানাব', 'en', 'bn'],
    ['123 ?', 'bn', 'bn'],
    ['123 ?', 'en', 'en'],
  ] as const)('language of %j on a %s page', (q, page, want) => {
    expect(question_language(q, page)).toBe(want);
  });

  it.each([
    ['note', 'notes', true],
    ['no', 'notes', false],
    ['ab', 'ab', true],
    ['back', 'backup', true],
    ['cat', 'dog', false],
  ])('%s ~ %s', (a, b, want) => {
    expect(words_match(a, b)).toBe(want);
  });
});

describe('choosing help passages', () => {
  const en = [
    ch('01-start', '# Getting started\n\nOpen the program and make a vault for your notes.'),
    ch('08-backup', '# Backup\n\nCopy the vault folder to back up your notes.\n\n## Backup to a disk\n\nCopy the folder to a second disk to back up.\n\n## History\n\nEvery note keeps its history.'),
    ch('12-example-student', '# A student\n\nA student backs up notes every week to a disk for backup.'),
  ];
  const bn = [
    ch('01-start', '# শুরু\n\nপ্রোগ্রাম খুলুন।'),
    ch('08-backup', '# ব্যাকআপ\n\nনোটের ব্যাকআপ রাখতে ভল্ট ফোল্ডারটি কপি করুন।\n\n## ডিস্কে ব্যাকআপ\n\nঅন্য ডিস্কে কপি রাখুন।'),
    ch('03-capture', '# তুলে রাখা\n\nওয়েবহুক (webhook) দিয়ে নোট আসে।'),
  ];
  const manual = { en, bn };

  it('an English backup question takes the English backup chapter first, at most 4', () => {
    const chosen = choose_passages('How do I back up my notes?', 'en', manual);
    expect(chosen.length).toBeGreaterThan(0);
    expect(chosen.length).toBeLessThanOrEqual(4);
    expect(chosen[0].chapter).toBe('08-backup');
    expect(chosen.every((p) => /[A-Za-z]/.test(p.text))).toBe(true);
  });

  it('a Bengali backup question takes the Bengali backup chapter', () => {
    const chosen = choose_passages('নোটের ব্যাকআপ কীভাবে রাখব?', 'en', manual);
    expect(chosen[0].chapter).toBe('08-backup');
    expect(chosen[0].text).toMatch(/ব্যাকআপ/);
  });

  it('the example chapter weighs less than the same words elsewhere', () => {
    const chosen = choose_passages('student backup disk week', 'en', manual);
    expect(chosen.map((p) => p.chapter)).toContain('12-example-student');
    const same = choose_passages('disk backup', 'en', {
      en: [ch('12-example-x', '# X\n\ndisk backup'), ch('08-backup', '# Y\n\ndisk backup')], bn: [],
    });
    expect(same.map((p) => p.chapter)).toEqual(['08-backup', '12-example-x']);
  });

  it('an English question whose words are only in the Bengali manual gets Bengali passages', () => {
    const chosen = choose_passages('How does a webhook work?', 'en', manual);
    expect(chosen.map((p) => p.chapter)).toEqual(['03-capture']);
    expect(chosen[0].text).toMatch(/ওয়েবহুক/);
  });

  it('a question of stop words alone gets nothing', () => {
    expect(choose_passages('how do I', 'en', manual)).toEqual([]);
  });
});

describe('manual search', () => {
  const chapters = [
    ch('01-start', '# Start\n\n' + 'word '.repeat(20) + 'the **vault** holds notes. ' + 'more text here '.repeat(10)),
    ch('02-vault-notes', '# Vault and notes\n\nA vault, a vault, notes.'),
    ch('03-capture', '# Capture\n\nNothing to see.'),
  ];

  it('orders by words found, then by uses, and cuts the snippet around the first word', () => {
    const hits = manual_search(chapters, 'VAULT notes v');
    expect(hits.map((h) => [h.chapter, h.matched, h.uses])).toEqual([['02-vault-notes', 2, 5], ['01-start', 2, 2]]);
    const start = hits[1];
    expect(start.word).toBe('vault');
    expect(start.snippet.startsWith('…')).toBe(true);
    expect(start.snippet.endsWith('…')).toBe(true);
    expect(start.snippet).toContain('the vault holds notes.');
    expect(start.snippet).not.toContain('**');
    expect(start.snippet.slice(1).startsWith('word')).toBe(true);
  });

  it('a chapter without any word is left out; an empty field finds nothing', () => {
    expect(manual_search(chapters, 'nothing').map((h) => h.chapter)).toEqual(['03-capture']);
    expect(manual_search(chapters, '  x ')).toEqual([]);
  });
});

describe('help answers', () => {
  it.each([
    ['ব্যাকআপ রাখুন .', ['ব্যাকআপ রাখুন।']],
    ['Copy the folder .\n\n\n  Then ?  ', ['Copy the folder.', 'Then?']],
    ['«ফাইল». পরে', ['«ফাইল»। পরে']],
    ['version 1.2 is fine.', ['version 1.2 is fine.']],
    ['\n\n', []],
  ])('%j', (text, want) => {
    expect(clean_answer(text)).toEqual(want);
  });

  it('cited passages ascend and a title is listed once', () => {
    const passages = [{ title: 'A' }, { title: 'B' }, { title: 'A' }, { title: 'C' }];
    expect(cited_passages([3, 2, 0, 1, 3, 9], passages)).toEqual([0, 1, 3]);
  });
});

describe('a help turn', () => {
  const passage = (chapter: string, section: number, title: string): Passage => ({ chapter, heading: '', section, title, text: '' });
  const passages = [passage('08-backup', 2, 'Backup > Copies'), passage('08-backup', 0, 'Backup'), passage('08-backup', 2, 'Backup > Copies')];

  it('follows its own events: a citation before its text makes the block, a source cited twice counts once', () => {
    const turn = new_turn(7, 'q', passages);
    const events: HelpEvent[] = [
      { id: 7, kind: 'citation', block: 1, source: 1 },
      { id: 8, kind: 'text', block: 0, text: 'other request' },
      { id: 7, kind: 'text', block: 0, text: 'Copy the vault ' },
      { id: 7, kind: 'citation', block: 0, source: 2 },
      { id: 7, kind: 'citation', block: 0, source: 2 },
      { id: 7, kind: 'text', block: 1, text: '.' },
      { id: 7, kind: 'citation', block: 1, source: 0 },
    ];
    const states: string[] = [];
    for (const e of events) {
      help_event(turn, e);
      states.push(turn.state);
    }
    expect(states).toEqual(['thinking', 'thinking', 'writing', 'writing', 'writing', 'writing', 'writing']);
    expect(turn.blocks).toEqual([
      { block: 0, text: 'Copy the vault ', sources: [2] },
      { block: 1, text: '.', sources: [1, 0] },
    ]);
    expect(turn_paragraphs(turn)).toEqual(['Copy the vault.']);
    // Ascending, one button per title.
    expect(turn_citations(turn).map((p) => p.title)).toEqual(['Backup > Copies', 'Backup']);
    help_event(turn, { id: 7, kind: 'done', end: 'complete' });
    expect(turn.state).toBe('done');
    help_event(turn, { id: 7, kind: 'text', block: 2, text: 'late' });
    expect(turn.blocks).toHaveLength(2);
  });

  it.each([
    [{ kind: 'done', end: 'nothing' }, 'nothing'],
    [{ kind: 'done', end: 'cancelled' }, 'cancelled'],
    [{ kind: 'done', end: 'truncated' }, 'done'],
    [{ kind: 'failed', error: { code: 'err.ai.local_missing', params: {} } }, 'failed'],
  ] as [Omit<HelpEvent, 'id'>, string][])('%j ends the turn %s', (e, state) => {
    const turn = new_turn(1, 'q', []);
    help_event(turn, { id: 1, ...e });
    expect(turn.state).toBe(state);
    expect(turn.error).toEqual(state === 'failed' ? e.error : null);
  });
});
