import { describe, expect, it } from 'vitest';
import { LinkStarts, fillLinks, type LinkSink } from './ResponseView';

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
