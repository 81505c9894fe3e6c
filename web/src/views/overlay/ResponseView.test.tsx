import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { StreamedMarkdown } from '../../overlay/streamMarkdown';
import { LinkStarts, ResponseView, fillLinks, type LinkSink } from './ResponseView';

/** A sink that records each link given attributes, by the link's index in the part. */
function recorder(part: Element) {
  const given: [number, string][] = [];
  const sink: LinkSink = {
    starts: new LinkStarts(),
    add(into, link, attributes) {
      expect(into).toBe(part);
      given.push([[...part.querySelectorAll('a')].indexOf(link as HTMLAnchorElement), attributes.map((a) => `${a.name}=${a.value}`).join(' ')]);
    },
  };
  return { sink, given };
}

const LINK = '<a href="https://example.com/a" title="A &quot;b&gt;c">';

describe('filling in the links of drawn blocks', () => {
  // [case, blocks drawn, blocks now, filled?, links given attributes]
  it.each<[string, string[], string[], boolean, [number, string][]]>([
    ['nothing changed', ['<p><a>x</a></p>'], ['<p><a>x</a></p>'], true, []],
    [
      'one label defined',
      ['<p>a <a>x</a> b <a>y</a></p>', '<p>c</p>'],
      [`<p>a ${LINK}x</a> b <a>y</a></p>`, '<p>c</p>'],
      true,
      [[0, 'href=https://example.com/a title=A "b>c']],
    ],
    [
      'links in several blocks',
      ['<p><a>x</a></p>', '<p><a href="z">z</a><a>x</a></p>'],
      [`<p>${LINK}x</a></p>`, `<p><a href="z">z</a>${LINK}x</a></p>`],
      true,
      [
        [0, 'href=https://example.com/a title=A "b>c'],
        [2, 'href=https://example.com/a title=A "b>c'],
      ],
    ],
    ['the text changed too', ['<p><a>x</a> b</p>'], [`<p>${LINK}x</a> c</p>`], false, []],
    ['the link text changed', ['<p><a>x</a></p>'], [`<p>${LINK}y</a></p>`], false, []],
    ['a link with an address changed', ['<p><a href="b">x</a></p>'], [`<p>${LINK}x</a></p>`], false, []],
    ['a link taken back', ['<p><a href="b">x</a></p>'], ['<p><a>x</a></p>'], false, []],
    ['a link more', ['<p><a>x</a></p>'], [`<p>${LINK}x</a><a>y</a></p>`], false, []],
    ['a link less', ['<p><a>x</a> <a>y</a></p>'], [`<p>${LINK}x</a></p>`], false, []],
    ['a block more', ['<p><a>x</a></p>'], [`<p>${LINK}x</a></p>`, '<p>d</p>'], false, []],
    ['an abbr, not a link', ['<p><abbr>x</abbr></p>'], ['<p><abbr title="t">x</abbr></p>'], false, []],
    ['a tail after the last link changed', ['<p><a>x</a> b</p>'], [`<p>${LINK}x</a> bb</p>`], false, []],
  ])('%s', (_, before, after, filled, links) => {
    const part = document.createElement('div');
    part.innerHTML = before.join('');
    const { sink, given } = recorder(part);
    expect(fillLinks(part, before, after, sink)).toBe(filled);
    expect(given).toEqual(links);
    // Nothing is set on the links themselves: the sink sets them.
    expect(part.innerHTML).toBe(before.join(''));
  });

  it('gives up when the drawn links are not those of the blocks', () => {
    const part = document.createElement('div');
    part.innerHTML = '<p>x</p>';
    const { sink, given } = recorder(part);
    expect(fillLinks(part, ['<p><a>x</a></p>'], [`<p>${LINK}x</a></p>`], sink)).toBe(false);
    expect(given).toEqual([]);
  });

  it('parses each start tag once', () => {
    const starts = new LinkStarts();
    const first = starts.of(LINK);
    expect(starts.of(LINK)).toBe(first);
    expect(first.map((a) => a.name)).toEqual(['href', 'title']);
  });
});

describe('a finished answer taken in again', () => {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  // Clean answers switched on and off again before the cleaned answer is
  // taken in: the renderer has moved on towards the cleaned text, so the
  // first text must be taken in again step by step, not finished at once.
  it('asks for finished parts only of the text the renderer has taken in', async () => {
    vi.useFakeTimers();
    const asked: boolean[] = [];
    const finished = StreamedMarkdown.prototype.finished;
    vi.spyOn(StreamedMarkdown.prototype, 'finished').mockImplementation(function (this: StreamedMarkdown, text: string) {
      asked.push(this.near(text));
      return finished.call(this, text);
    });
    const body = Array.from({ length: 3000 }, (_, i) => `Point ${i}: a line of the answer that says a little more.\n`).join('\n');
    const answer = `Sure, here is the answer you asked for:\n\n${body}`;
    const messages = [{ role: 'assistant' as const, content: answer }];
    const view = render(<ResponseView conversationMessages={messages} status="done" clean={false} />);
    await act(async () => void (await vi.runAllTimersAsync()));
    view.rerender(<ResponseView conversationMessages={messages} status="done" clean />);
    await act(async () => void (await vi.advanceTimersToNextTimerAsync()));
    view.rerender(<ResponseView conversationMessages={messages} status="done" clean={false} />);
    await act(async () => void (await vi.runAllTimersAsync()));
    expect(asked.length).toBeGreaterThan(1);
    expect(asked.every(Boolean)).toBe(true);
    expect(view.container.textContent).toContain('Sure, here is the answer');
    expect(view.container.textContent).toContain('Point 2999');
  });
});
