import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './markdown';

function dom(markdown: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = renderMarkdown(markdown);
  return div;
}

describe('renderMarkdown', () => {
  it.each([
    ['a script tag', 'Hi <script>alert(1)</script>', '<script>alert(1)</script>'],
    ['an element with an event handler', '<img src=x onerror="alert(1)">', '<img src=x onerror="alert(1)">'],
    ['a block of raw HTML', '<div onclick="x()">\nraw\n</div>', '<div onclick="x()">'],
    ['an iframe', '<iframe src="https://evil.example"></iframe>', '<iframe src="https://evil.example"></iframe>'],
  ])('shows %s as text, never as markup', (_name, input, visible) => {
    const el = dom(input);
    expect(el.querySelector('script, img, iframe, div')).toBeNull();
    expect(el.textContent).toContain(visible);
    expect(el.innerHTML).not.toMatch(/<(script|img|iframe|div)/i);
  });

  it.each([
    ['[x](javascript:alert(1))'],
    ['[x](JaVaScRiPt:alert(1))'],
    ['[x](data:text/html,<script>alert(1)</script>)'],
    ['[x](vbscript:msgbox)'],
    ['[x](/relative/path)'],
    ['[x](#anchor)'],
  ])('drops a disallowed address: %s', (input) => {
    const a = dom(input).querySelector('a');
    expect(a).not.toBeNull();
    expect(a!.hasAttribute('href')).toBe(false);
    expect(a!.hasAttribute('title')).toBe(false);
  });

  it.each([
    ['[site](https://example.com/a?b=1)', 'https://example.com/a?b=1'],
    ['[mail](MAILTO:ada@example.com)', 'MAILTO:ada@example.com'],
    ['see www.example.com now', 'http://www.example.com'],
    ['write to ada@example.com', 'mailto:ada@example.com'],
  ])('keeps a web or mail address with its title: %s', (input, href) => {
    const a = dom(input).querySelector('a')!;
    expect(a.getAttribute('href')).toBe(href);
    expect(a.getAttribute('title')).toBe(href);
  });

  it('turns images into links and never loads them, keeping the alt text as written', () => {
    const el = dom('![a *b* & <c>](https://tracker.example/p.png "t") ![](https://x.example/i.png)');
    expect(el.querySelector('img')).toBeNull();
    const links = [...el.querySelectorAll('a')];
    expect(links.map((a) => [a.getAttribute('href'), a.textContent])).toEqual([
      ['https://tracker.example/p.png', 'a *b* & <c>'],
      ['https://x.example/i.png', 'https://x.example/i.png'],
    ]);
    expect(dom('![x](javascript:alert(1))').querySelector('a')!.hasAttribute('href')).toBe(false);
  });

  it('keeps only allowed elements and attributes', () => {
    const el = dom('# T\n\n- [ ] task\n\n3. three\n4. four\n\n| a | b |\n|:-|-:|\n| 1 | 2 |\n\n```js\ncode\n```\n\nline one\nline two ~~gone~~');
    expect(el.querySelector('h1')).not.toBeNull();
    expect(el.querySelector('input')).toBeNull();
    expect(el.querySelector('ol')!.getAttribute('start')).toBe('3');
    expect(el.querySelector('th')!.getAttribute('align')).toBe('left');
    expect(el.querySelector('code')!.hasAttribute('class')).toBe(false);
    expect(el.querySelectorAll('br').length).toBeGreaterThan(0);
    expect(el.querySelector('del')!.textContent).toBe('gone');
    const attrs = [...el.querySelectorAll('*')].flatMap((n) => [...n.attributes].map((a) => a.name));
    expect(new Set(attrs)).toEqual(new Set(['start', 'align']));
  });

  it('drops a link title and shows a draft as a quotation', () => {
    const el = dom('[x](https://a.example "hover") \n\n```draft\nHello\n```');
    expect(el.querySelector('a')!.getAttribute('title')).toBe('https://a.example');
    expect(el.querySelector('blockquote')!.textContent!.trim()).toBe('Hello');
  });
});
