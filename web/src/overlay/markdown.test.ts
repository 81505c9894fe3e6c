import { Marked } from 'marked';
import { afterEach, beforeEach, describe, expect, it, type MockInstance, vi } from 'vitest';
import {
  type Definitions,
  FAST_RULES,
  MARKED_OPTIONS,
  asWritten,
  keptHtml,
  keptLinkStart,
  linkStart,
  markdownHtml,
  renderMarkdown,
  SAFE_ADDRESS,
  sanitizeHtml,
} from './markdown';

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

  // marked would take an `<a …>` tag as opening a link (no address linked
  // after it) and a `<pre>` or `<code>` one as leaving text unescaped, to the
  // end of the answer.
  it.each([
    ['an <a> tag, then an address', 'Use the <a href="x"> tag.', 'See https://example.com/a and www.example.com.'],
    ['an <a> tag inside a list, then an address', '- the <A name=b> tag', 'Mail ada@example.com.'],
    ['a <code> tag, then text with marks', 'Wrap it in <code>.', 'Then a & b < c, "quoted".'],
    ['a <pre> tag in a table, then text', '| a |\n|---|\n| <pre> |', 'Text & more https://example.com/b'],
  ])('reads the text after %s as it reads alone: a tag shown as text changes nothing after it', (_name, first, then) => {
    expect(renderMarkdown(`${first}\n\n${then}`)).toBe(renderMarkdown(first) + renderMarkdown(then));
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
      `- item\n${'lazy line\n'.repeat(40)}---\nmore\n===`, `- item\n  line\n  more\n  ---\n  after`, `- item\n  line\n  more\n\n  a\n  ===`, `- item\n${'  line\n'.repeat(40)}  ===\n\n  next\n  ---`, `1. a\n   b\n\n   c\n   ===\n2. d\n---`,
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
    ['list items of many lines', [
      `- item\n${'  plain line\n'.repeat(30)}  last`, `- item\n  one\n  two\n      code\n  three`, `- item\n  one\n  two | x\n  --- | ---\n  1 | 2`,
      `- item\n  one\n  two\n  # head\n  three`, `- item\n  one\n  two\n  - inner\n  three`, `- item\n  one\n  [d]: https://a.example\n  two`,
      `- item\n  one\n  \ttab\n  two`, `- item\n  one\n  two\n  > q\n  three`, `- item\n  one\n  two\n  <div>\n  three`, `- item\n  one\n  élan\n  Ωmega\n  二つ`,
      `- item\n  one\n  two\n  \`\`\`\n  code\n  \`\`\``, `1. item\n   one\n   two\n2. next\n   three`, `- item\n  one\n  two\n  *emph\n  still*`,
      `> - item\n>   one\n>   two\n>   ===`, `- item\n  (1) one\n  2 two\n  3. three\n  **b** c\n  *e* f\n  - g\n  -h\n  #i\n  # j\n  \\k\n  |l|\n  [m]: https://a.example\n  [n] o\n  \u00a0p\n  \`q\`\n  \`\`\`\n  r`,
      `- item\n  one\n  1.x\n  two\n   three\n  <b>x</b> y\n  <div>\n  four\n\n  \`\`\`a\` b\n  \u00a0five\n  #\u00a0six\n  \u2028seven`,
      `- item\n  one\n  > q\n  ===\n  two`, `- item\n  one\n  \`\`\`a\`b\n  ===\n  two`, `- item\n  one\n  ~~~\n  ---\n  ~~~\n  two`, `- item\n  one\n  ***\n  ---\n  two`, `- item\n  1) x\n  ___\n  =\n  +y\n  + z`, `- a\n  - b\n    one\n    two\n    three\n  c`, `- item\n  one\ntwo lazy\n  three`,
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

  // Emphasis marks that may open, close, both or neither, by what is around
  // them (words, punctuation, spaces, other marks, code, links, escapes):
  // the rule that skips openers nothing after them can close reads them as
  // marked does.
  it('leave generated runs of emphasis marks exactly as marked reads them', () => {
    const PIECES = [
      '*', '**', '***', '_', '__', '___', '~', '~~', 'a', 'word', ' ', ' ', '.', ',', '!', '(', ')', '"', '\\*', '\\_', '`c*`', '`_`',
      '[l*](u)', '<b>*</b>', '\n', 'é', '二', '\u00a0', '*a*', '_a_', '**b**', 'x*y', 'p_q', '[r]',
    ];
    let seed = 11;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    // A lone mark between two runs of the other mark, right after an opener,
    // or at the start of the text, where the opener is in a link's text that
    // is no link (masked as one).
    // Each also before a long plain tail: marked's own search is left the
    // openers with a short rest of the text after them.
    const tail = ` ${'plain words '.repeat(50)}`;
    for (const text of ['*__ *__*', '*__*a__*', '_** _**_', '_**_a**_', 'x *a __b*c__ d*', '__[*a](b c)a* __ *a', '**[_a](b c)a_ ** _a', 'x __[*a](b c)* __*a']) {
      same(text);
      same(text + tail);
    }
    for (let doc = 0; doc < 4000; doc += 1) {
      const text = Array.from({ length: 1 + next(24) }, () => PIECES[next(PIECES.length)]).join('');
      same(text);
      same(text + tail);
      same(`[r]: https://a.example\n\n${text}${tail}`);
    }
  });
});

describe('definitions given with the text', () => {
  const link = (href: string) => ({ href, title: '' });
  // Each case: the text, the definitions given (first wins), and the same definitions written before the text.
  const CASES: [string, string, Definitions[], string][] = [
    ['a use', 'See [the guide][g] and [g][].', [{ g: link('https://a.example/g') }], '[g]: https://a.example/g'],
    ['a label the text defines too', 'See [g].\n\n[g]: https://b.example', [{ g: link('https://a.example') }], '[g]: https://a.example'],
    ['a label only the text defines', 'See [h].\n\n[h]: https://b.example', [{ g: link('https://a.example') }], '[g]: https://a.example'],
    ['two layers with one label', '[x][k]', [{ k: link('https://first.example') }, { k: link('https://second.example') }], '[k]: https://first.example'],
    ['labels named as object properties', '[a][constructor] [b][__proto__] [c][toString]', [{}], ''],
    ['a label named __proto__ given', '[b][__proto__]', [Object.fromEntries([['__proto__', link('https://p.example')]])], '[__proto__]: https://p.example'],
    ['a use in a list item and a quotation', '- [x][k]\n> [y][k]', [{}, { k: link('https://a.example') }], '[k]: https://a.example'],
  ];
  it.each(CASES)('read as if written before it: %s', (_name, text, layers, written) => {
    expect(markdownHtml(text, ...layers)).toBe(markdownHtml(`${written}\n\n${text}`));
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

describe('links without the sanitiser', () => {
  // The sanitiser parses every HTML it is given: a parse is a sanitiser run.
  let parses: MockInstance;
  beforeEach(() => {
    parses = vi.spyOn(window.DOMParser.prototype, 'parseFromString');
  });
  afterEach(() => parses.mockRestore());
  /** The rendered HTML and whether the sanitiser ran for it. */
  const render = (input: string) => {
    parses.mockClear();
    const html = renderMarkdown(input);
    return { html, sanitised: parses.mock.calls.length > 0 };
  };
  const addresses = (html: string) => {
    const box = document.createElement('div');
    box.innerHTML = html;
    // An empty address stays (it opens nothing).
    return [...box.querySelectorAll('[href]')].map((a) => a.getAttribute('href')!).filter((href) => href !== '');
  };

  const TEXTS = ['x', "it's", 'a "q"', 'a & b', '&amp; &lt;', '&copy; &#39;', '<b>x</b>', 'ü ñ 中 🙂', '`a"b`', '**b** _i_', '\\[x\\]', 'a\u00a0b',
    '![i](https://i.example/p.png)', 'www.a.example', '<https://b.example>', 'a@b.example', ''];
  const URLS = [
    'https://a.example', 'http://a.example/p?q=1&r=2', 'https://a.example/p?q=1&amp;r=2', 'HTTPS://A.example', 'mailto:a@b.example',
    'mailto:a@b.example?subject=a&body=b', 'https://a.example/a_(b)', 'https://a.example/#x', 'https://ü.example/ä', '<https://a.example/a b>',
    'https://a.example/"x"', "https://a.example/'x'", 'https://a.example/\\x', 'https://a.example/]>', 'https://a.example/--%3E',
    'https://a.example/&quot;onmouseover=x', 'https://a.example/&lt;script&gt;', 'https:&#47;&#47;a.example', '&#x68;ttps://a.example',
    'https://a.example/&#x22;', 'https://a.example/%0a', 'https://a.example/\u2028', 'https://a.example/\u00a0x', 'http:evil', 'https:/x',
    'javascript:alert(1)', 'JaVaScRiPt:alert(1)', 'jav&#x61;script:alert(1)', '&#106;avascript:alert(1)', 'javascript&#58;alert(1)',
    'javascript&colon;alert(1)', '%6Aavascript:alert(1)', '<java\tscript:alert(1)>', '<java script:x>', '<\u0000javascript:x>',
    'java\u0000script:x', ' javascript:x', '\u00a0javascript:x', 'data:text/html,<script>alert(1)</script>', 'vbscript:msgbox', 'VBScript:x',
    'xmpp:a@b.example', 'ftp://f.example', '//evil.example', '/rel', '#frag', '',
  ];
  const TITLES = ['', ' "t"', " 't'", ' (t)', ' "a &quot; b"', ' "javascript:x"', ' "x\" onclick=\"y"'];
  const FORMS: ((t: string, u: string, title: string) => string)[] = [
    (t, u, title) => `[${t}](${u}${title})`,
    (t, u, title) => `[${t}](<${u}>${title})`,
    (t, u, title) => `see [${t}][r] now\n\n[r]: ${u}${title}`,
    (t, u) => `[${t}]\n\n[${t}]: ${u}`,
    (_t, u) => `<${u}>`,
    (t, u) => `${t} ${u} ${t}`,
    (t, u, title) => `![${t}](${u}${title})`,
    (t, u) => `[${t} [in](${u})](${u})`,
    (t, u) => `[${t} <${u}>](${u})`,
    (t, u, title) => `- [ ] [${t}](${u}${title})\n\n| a | [${t}](${u}) |\n|---|---|\n| ${u} | x |`,
  ];

  it.each([
    ['prose', 'a\u00a0b **c**\u00a0d\n\n- e\u00a0f'],
    ['a link', '[a\u00a0b](https://a.example) and &nbsp; here'],
  ])('renders %s holding no-break spaces without the sanitiser, as the sanitiser writes them', (_name, input) => {
    const { html, sanitised } = render(input);
    expect(sanitised).toBe(false);
    expect(html).toBe(sanitizeHtml(markdownHtml(input)));
  });

  it('skips the sanitiser only where it gives the HTML back byte for byte, and never keeps a disallowed address', () => {
    let seed = 11;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const PIECES = ['a', 'Z', '0', ':', '/', '//', '&', '#', ';', '"', "'", '<', '>', '(', ')', '[', ']', '\\', ' ', '\t', '\n', '%', 'ü', '\u00a0',
      '\u0000', '`', '*', '_', '@', '.', '?', '=', 'javascript:', 'JAVAscript:', 'https://', 'http://', 'mailto:', '&amp;', '&#x3a;', '&colon;',
      '&#58;', 'www.', 'data:', 'vbscript:', '&quot;', '&#39;', '&nbsp;', '-->'];
    const random = () => Array.from({ length: next(8) }, () => PIECES[next(PIECES.length)]).join('');
    const inputs: string[] = [];
    URLS.forEach((u, i) => FORMS.forEach((form, j) => inputs.push(form(TEXTS[(i + j) % TEXTS.length], u, TITLES[(i * 3 + j) % TITLES.length]))));
    const links: Definitions[string][] = [];
    for (let n = 0; n < 1500; n += 1) {
      const scheme = ['https://', 'mailto:', 'http://a.example/', ''][next(4)];
      inputs.push(FORMS[next(FORMS.length)](random(), scheme + random(), next(3) ? '' : ` "${random()}"`));
      const href = scheme + random();
      links.push({ href, title: [href, '', random()][next(3)] });
    }
    // A link start found kept, put in place of a link without an address in
    // HTML that is kept, leaves it kept.
    let keptStarts = 0;
    for (const link of links) {
      const start = linkStart(link);
      if (start === null || !keptLinkStart(start)) continue;
      keptStarts += 1;
      const html = '<p>a\u00a0<a>t</a> &amp; <a>u</a></p>'.replace('<a>', start);
      expect(keptHtml(html), start).toBe(true);
      expect(sanitizeHtml(html), start).toBe(asWritten(html));
    }
    expect(keptStarts).toBeGreaterThan(links.length / 10);
    let kept = 0;
    for (const input of inputs) {
      const { html, sanitised } = render(input);
      if (!sanitised) {
        kept += 1;
        expect(sanitizeHtml(html), JSON.stringify(input)).toBe(html);
      }
      for (const href of addresses(html)) expect(href, JSON.stringify(input)).toMatch(SAFE_ADDRESS);
    }
    // Both ways are taken often.
    expect(kept).toBeGreaterThan(inputs.length / 5);
    expect(kept).toBeLessThan(inputs.length - inputs.length / 5);
  });

  it.each([
    ['[x](javascript:alert(1))'], ['[x](JaVaScRiPt:alert(1))'], ['[x](JAVASCRIPT:alert(1))'], ['[x](jav&#x61;script:alert(1))'],
    ['[x](&#106;avascript:alert(1))'], ['[x](javascript&#58;alert(1))'], ['[x](javascript&colon;alert(1))'], ['[x](%6Aavascript:alert(1))'],
    ['[x](<java\tscript:alert(1)>)'], ['[x](<java script:alert(1)>)'], ['[x](<\u0001javascript:alert(1)>)'], ['[x](<\u00a0javascript:alert(1)>)'],
    ['[x](data:text/html;base64,PHNjcmlwdD4=)'], ['[x](vbscript:msgbox)'], ['[x](VBScript:msgbox)'], ['<javascript:alert(1)>'],
    ['[x][r]\n\n[r]: javascript:alert(1)'], ['[x]\n\n[x]: <jav&#x61;script:alert(1)> "t"'], ['![x](javascript:alert(1))'],
    ['[x](&#x68;ttps://a.example)'], ['[x](https:&#47;&#47;a.example)'], ['[x](HTTPS://a.example)'], ['[x](https://a.example/&quot;x)'],
    ['[a <https://b.example> c](https://a.example)'], ['[x](https://a.example/?a=1&copy;)'], ['[x](https://a.example/&#x22;)'], ['[x](//evil.example)'], ['[x](/rel)'],
  ])('sends an unusual or disallowed address to the sanitiser and keeps none that is disallowed: %s', (input) => {
    const { html, sanitised } = render(input);
    expect(sanitised).toBe(true);
    for (const href of addresses(html)) expect(href).toMatch(SAFE_ADDRESS);
    expect(html).not.toMatch(/="[^"]*(?:javascript|vbscript|data)/i);
  });

  it.each([
    ['a link', '[site](https://example.com/a?b=1&c=2#d)'],
    ['a link with a title', '[site](https://example.com/a "The site")'],
    ['a mail link', '[mail](mailto:ada@example.com)'],
    ['a reference link', 'See [the guide][g] and [g].\n\n[g]: https://example.com/guide "Guide"'],
    ['addresses in the text', 'Go to <https://example.com/x>, www.example.com or ada@example.com.'],
    ['links in a list, a table and a heading', '# [H](https://h.example)\n\n- [a](https://a.example)\n\n| [t](https://t.example) |\n|---|\n| x |'],
    ['raw HTML as text', 'a <b>raw</b> & [l](https://l.example)\n\n<div>\nblock & "q"\n</div>'],
    ['quotes, code and tasks', 'It\'s "quoted", `a "b"`.\n\n```js\nconst a = "it\'s";\n```\n\n- [ ] to do\n- [x] done [d](https://d.example)'],
  ])('renders %s without the sanitiser, as the sanitiser would', (_name, input) => {
    const { html, sanitised } = render(input);
    expect(sanitised).toBe(false);
    expect(html).toBe(sanitizeHtml(markdownHtml(input)));
    expect(html).toContain('<a href=');
  });
});
