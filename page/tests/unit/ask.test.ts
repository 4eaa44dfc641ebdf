// The ask panel's event stream and source numbering, the search box's sequence and snippets.
import { describe, expect, it } from 'vitest';
import {
  ask_event, block_buttons, cited_sources, error_action, idle_ask, Sequencer, snippet_parts, start_ask, unused_sources,
  type AskEvent, type AskState,
} from '../../src/lib/ask';

const src = (n: number) => ({ path: `02-notes/n${n}.md`, title: `Note ${n}`, heading: n === 1 ? 'Part' : '', text: `passage ${n}` });

type Ev = { [K in AskEvent['kind']]: Omit<Extract<AskEvent, { kind: K }>, 'id'> }[AskEvent['kind']];

function asked(events: Ev[], id = 7): AskState {
  const s = idle_ask();
  start_ask(s, '  What?  ', id);
  for (const e of events) ask_event(s, { ...e, id } as AskEvent);
  return s;
}

describe('ask events', () => {
  it('numbers sources by first citation, one button per source in a block, unused after', () => {
    const s = asked([
      { kind: 'sources', sources: [src(0), src(1), src(2), src(3), src(4)] },
      { kind: 'text', block: 0, text: 'First [1]. ' },
      { kind: 'citation', block: 0, source: 3, cited: 'a' },
      { kind: 'text', block: 0, text: 'Then [2, 3] and [1].' },
      { kind: 'citation', block: 0, source: 1, cited: 'b' },
      { kind: 'citation', block: 0, source: 0, cited: 'c' },
      { kind: 'citation', block: 0, source: 3, cited: 'a' },
      { kind: 'citation', block: 1, source: 0, cited: 'd' },
      { kind: 'citation', block: 1, source: 3, cited: 'e' },
      { kind: 'done', end: 'complete' },
    ]);
    expect(s.question).toBe('What?');
    expect(s.phase).toBe('complete');
    expect(s.blocks[0].cites).toHaveLength(3);
    expect(block_buttons(s, s.blocks[0]).map((b) => [b.source, b.number])).toEqual([[3, 1], [1, 2], [0, 3]]);
    expect(block_buttons(s, s.blocks[1]).map((b) => [b.source, b.number, b.quote])).toEqual([[0, 3, 'd'], [3, 1, 'e']]);
    expect(cited_sources(s).map((b) => [b.source, b.number, b.quote])).toEqual([[3, 1, 'a'], [1, 2, 'b'], [0, 3, 'c']]);
    expect(unused_sources(s)).toEqual([2, 4]);
  });

  it('a citation before any text creates its block; text appends to the numbered block', () => {
    const s = asked([
      { kind: 'sources', sources: [src(0)] },
      { kind: 'citation', block: 2, source: 0, cited: '' },
      { kind: 'text', block: 0, text: 'zero' },
      { kind: 'text', block: 2, text: 'two' },
      { kind: 'text', block: 0, text: ' more' },
    ]);
    expect(s.blocks.map((b) => [b.block, b.text, b.cites.length])).toEqual([[2, 'two', 1], [0, 'zero more', 0]]);
    expect(cited_sources(s)[0].quote).toBe('passage 0');
  });

  it('ignores another request, keeps the text on a stop, and a failure keeps its error', () => {
    const s = asked([{ kind: 'sources', sources: [src(0)] }, { kind: 'text', block: 0, text: 'so far' }]);
    expect(ask_event(s, { kind: 'text', id: 6, block: 0, text: 'stale' })).toBe(false);
    ask_event(s, { kind: 'done', id: 7, end: 'cancelled' });
    expect([s.phase, s.blocks[0].text]).toEqual(['cancelled', 'so far']);
    const f = asked([{ kind: 'failed', error: { code: 'err.ai.no_key', params: {}, message: '' } }]);
    expect([f.phase, f.error?.code]).toEqual(['failed', 'err.ai.no_key']);
  });

  it('a citation pointing past the sources gets no button', () => {
    const s = asked([{ kind: 'sources', sources: [src(0)] }, { kind: 'citation', block: 0, source: 5, cited: 'x' }]);
    expect(block_buttons(s, s.blocks[0])).toEqual([]);
    expect(unused_sources(s)).toEqual([0]);
  });

  it('does not start an empty question or a second one while one runs', () => {
    const s = idle_ask();
    expect(start_ask(s, '   ', 1)).toBe(false);
    expect(start_ask(s, 'one', 1)).toBe(true);
    expect(start_ask(s, 'two', 2)).toBe(false);
    expect([s.question, s.phase]).toEqual(['one', 'searching']);
  });

  it.each([
    ['err.ai.local_missing', 'model'],
    ['err.ai.no_key', 'settings'],
    ['err.ai.off', 'settings'],
    ['err.ai.key_invalid', 'settings'],
    ['err.ai.network', null],
  ] as const)('error %s offers %s', (code, want) => {
    expect(error_action(code)).toBe(want);
  });
});

describe('search box', () => {
  it('drops an answer when a later search has started', () => {
    const seq = new Sequencer();
    const first = seq.next();
    const second = seq.next();
    expect([seq.current(first), seq.current(second)]).toEqual([false, true]);
  });

  it.each([
    ['plain', [['plain', false]]],
    ['a \uE000বাংলা\uE001 word', [['a ', false], ['বাংলা', true], [' word', false]]],
    ['\uE000x\uE001\uE000y\uE001', [['x', true], ['y', true]]],
    ['<b>not html</b>', [['<b>not html</b>', false]]],
  ])('snippet %j', (snippet, want) => {
    expect(snippet_parts(snippet).map((p) => [p.text, p.mark])).toEqual(want);
  });
});
