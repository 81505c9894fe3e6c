import { Marked } from 'marked';
import { describe, expect, it } from 'vitest';
import { FAST_RULES, MARKED_OPTIONS, markdownHtml, renderMarkdown, sanitizeHtml } from './markdown';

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

describe('the fast rules', () => {
  const plain = new Marked(MARKED_OPTIONS);
  const checked = new Marked(MARKED_OPTIONS).use(FAST_RULES);
  // parse reads through the lexer that the rules provide; lexer() would not.
  const lex = checked.defaults.hooks!.provideLexer();
  const same = (input: string) => {
    expect(JSON.stringify(lex(input, checked.defaults)), JSON.stringify(input)).toBe(JSON.stringify(plain.lexer(input)));
    expect(checked.parse(input), JSON.stringify(input)).toBe(plain.parse(input));
  };

  const TRICKY: [string, string[]][] = [
    ['setext headings', [
      'Title\n===', 'Title\n---', 'Title\n===\t\nafter', 'Title\n-- \t', 'Title\n  ===  \n', 'Title\n   -\nafter', 'Title\n    ===', 'Title\n\t===', 'Title\n\n===',
      'Title\n \t\n---', 'one\ntwo\n===\n', 'Title\n= =', 'Title\n===x', 'Title\r\n===\r\n', 'Title\u2028still\n===',
      '- item\nlazy\n---', '> quote\nlazy\n===', '> quote\n\n===', '[d]: https://a.example\nTitle\n===', '[d]: https://a.example\n===',
      '| a | b |\n===', '# Heading\n===', 'a\n\n\nb\n---\n\nc\n===', '    code\nText\n---', '```\nx\n```\n===',
    ]],
    ['rules', [
      '***', '* * *', '- - -', '___', '_ _ _ _', ' ***', '  ---', '   ___', '    ***', '\t***', ' \t***', '*\t*\t*', '-\t-\t-',
      '**', '--', '***a', '- - - -', '***  ', '-- - \t', '_ _ _\t_', '---\n\n', 'Para\n***', 'Para\n___\nmore', 'Para\n- - -', '***\n***\n***',
    ]],
    ['lists that look like rules', ['- - -', '* * * item', '- item\n- - -\n- item', '* a\n***\n* b', '- a\n  ---\n- b', '1. a\n---']],
    ['quotations', [
      '> a', '   > a', '    > a', '\t> a', '>a\nlazy line', '> a\n> b\n\nc', '> a\n---', '> a\n***', '> > nested\n> back', '>',
      '> a\n    code', '> a\n- item', '> a\n<div>', '> ```\n> code\n> ```', 'Para\n> quote',
    ]],
    ['HTML blocks', [
      '<script>x</script>\nafter', '<pre>\n\nx</pre>', '<style>a{}\n\n</style>', '<textarea>\n\n</textarea>', '<!-- c\n\n-->', '<!-->x',
      '<?php echo 1; ?>', '<!DOCTYPE html>', '<![CDATA[x\n\n]]>', '<div>\nx\n\ny', '</div>\ntext', '<custom-tag attr="1">\nx',
      '</custom-tag>\nx', '<a href="x">inline</a> text', '   <div>', '    <div>', '\t<div>', 'Para\n<div>x</div>', 'Para\n<span>x</span>',
      '<img src=x onerror=alert(1)>', '<br/>', '<DIV>\nx', '<script', '<',
    ]],
    ['addresses', [
      'www.example.com', 'see www.a.example/x?y=1.', 'http://a.example/b', 'HTTPS://A.example', 'ftp://f.example', 'mailto:a@b.example',
      'xmpp:a@b.example/r', 'a.b+c@d.example', 'write to ada@example.com.', '(www.a.example)', '*www.a.example*', 'xwww.a.example',
      'Www.a.example', 'a@b', '@b.example', 'www.', 'http:/a.example', '<https://a.example>', '[x](https://a.example) www.b.example',
    ]],
    ['indented code and tables', [
      '    code\n    more\n\n    again', '\tcode', 'Para\n    not code', ' \tcode', '| a | b |\n|---|---|\n| 1 | 2 |',
      'a | b\n--- | ---\n1 | 2', '| a |\n|---|\n| 1 |\n---', '| a |\n|---|\n| 1 |\n> q', '| a |\n|---|\n| <b>1</b> |\n<div>',
      'a|b\n|-|-|', 'a | b\n   :-: | -', '   a | b\n    --- | ---', 'a | b\n\t--- | ---', 'a | b\n| - |', ' | a\n---', 'a\n:--',
      'a | b\n:---:|---:\n1|2', 'x\ny | z\n--- | ---', 'a | b\n|  :--- | ---',
    ]],
  ];
  it.each(TRICKY)('leave %s exactly as marked reads them', (_name, inputs) => {
    for (const input of inputs) {
      same(input);
      same(`Some text before\n${input}\nand after`);
      same(`- in a list\n\n  ${input.replaceAll('\n', '\n  ')}`);
    }
  });

  it('leave generated mixes of block starts exactly as marked reads them', () => {
    const LINES = [
      '', ' ', '\t', 'Plain words', 'More *words*', '===', '---', ' ---', '- - -', '***', '___', '- item', '* item', '1. item', '> quote',
      '>', '<div>', '</div>', '<!-- c', '-->', '<pre>', '</pre>', '<x-y a="1">', '# Head', '```', '    code', '\tcode', '| a | b |',
      '|---|---|', '|:-|', ':-: | -', '[r]: https://a.example', '=', '-', '* * *', '_ _ _', 'a www.b.example c', 'x@y.example', '1) item',
    ];
    const INDENTS = ['', '', '', ' ', '  ', '   ', '    ', '\t', ' \t'];
    let seed = 7;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let doc = 0; doc < 1500; doc += 1) {
      const lines = Array.from({ length: 1 + next(12) }, () => INDENTS[next(INDENTS.length)] + LINES[next(LINES.length)]);
      same(lines.join('\n'));
    }
  });
});

describe('rendering without the sanitiser', () => {
  const normal = (html: string) => {
    const box = document.createElement('div');
    box.innerHTML = html;
    return box.innerHTML;
  };
  const INPUTS = [
    'Plain words, **strong**, *stressed*, ~~gone~~ and `code <b>`.', "Tom & Jerry's \"quote\" <b>bold</b> &amp; &copy; &#65;",
    '# H1\n## H2 with `code`\n###### H6', '- one\n- two\n  - nested', '3. three\n4. four', '- [ ] task\n- [x] done',
    '| a | b | c |\n|:-|:-:|-:|\n| 1 | 2 | 3 |', '> quoted\n> > deeper', '```js\nconst a = "<b>";\n```', '    indented <i>',
    '---', 'line  \nbreak\nand soft', '[x](https://a.example "t")', '[x](javascript:alert(1))', 'www.example.com and ada@example.com',
    '<https://a.example>', '![pic](https://x.example/p.png)', '<div onclick="x()">raw</div>', '<script>alert(1)</script>',
    '<img src=x onerror=alert(1)>', 'a <span class="x">span</span> b', '<a href="javascript:x">a</a>', '<svg><script>x</script></svg>',
    '<!-- comment -->', '[r]\n\n[r]: https://a.example', 'x\n\n```draft\nHi <b>Sam</b>\n```', '<p title="x">p</p>', '&lt;p&gt;',
  ];
  it.each(INPUTS)('gives what the sanitiser gives: %s', (input) => {
    expect(normal(renderMarkdown(input))).toBe(normal(sanitizeHtml(markdownHtml(input))));
  });

  it('skips the sanitiser only for HTML it keeps as it is', () => {
    const prose = 'Some **prose** with `code`.\n\n| a | b |\n|--:|---|\n| 1 | 2 |\n\n3. x';
    expect(renderMarkdown(prose)).toBe(markdownHtml(prose));
    for (const input of ['[x](https://a.example)', '- [ ] task', '```js\nx\n```']) {
      expect(renderMarkdown(input), input).toBe(sanitizeHtml(markdownHtml(input)));
    }
  });
});
