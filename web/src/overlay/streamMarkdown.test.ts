import { afterEach, describe, expect, it, vi } from 'vitest';
import { extractAnswer } from './clean';
import { endsInHtml, lastBlock, listLoose, markdownHtml, renderMarkdown, safeHtml, sanitizeHtml } from './markdown';
import { StreamedClean } from './streamClean';
import { PART_SIZE, REGROW, RENDER_STEP, StreamedMarkdown, nextStep, rendersAgain, type StreamPart } from './streamMarkdown';

// The parts as the page shows them: the text that lengthens a growing
// paragraph as a text node at the end of its block, code parts as the pre
// and code elements that the Markdown renderer makes of a fenced block.
// Counts the renderings; each still renders as before.
vi.mock('./markdown', async (original) => {
  const markdown = await original<typeof import('./markdown')>();
  return {
    ...markdown,
    renderMarkdown: vi.fn(markdown.renderMarkdown),
    markdownHtml: vi.fn(markdown.markdownHtml),
    endsInHtml: vi.fn(markdown.endsInHtml),
    lastBlock: vi.fn(markdown.lastBlock),
    listLoose: vi.fn(markdown.listLoose),
    safeHtml: vi.fn(markdown.safeHtml),
    sanitizeHtml: vi.fn(markdown.sanitizeHtml),
  };
});

/** The length of all the text that the mocked `fn` was given since its call `from`. */
function readSince(fn: (source: string) => unknown, from: number): number {
  return (vi.mocked(fn).mock.calls as unknown as [string][]).slice(from).reduce((n, [source]) => n + source.length, 0);
}

/**
 * `text` streamed in steps of `step` characters and then finished: the
 * finished parts, and the length of all the text the mocked `fn` was given.
 */
function streamedCost(text: string, step: number, fn: (source: string) => unknown): { parts: StreamPart[]; read: number } {
  const renderer = new StreamedMarkdown();
  const start = vi.mocked(fn).mock.calls.length;
  for (let end = step; end < text.length; end += step) renderer.parts(text.slice(0, end));
  const parts = renderer.finished(text);
  return { parts, read: readSince(fn, start) };
}

function shown(parts: StreamPart[]): string {
  const box = document.createElement('div');
  for (const p of parts) {
    if (p.kind === 'html') {
      const part = document.createElement('div');
      for (const html of p.blocks) part.insertAdjacentHTML('beforeend', html);
      if (p.more) (part.lastElementChild ?? part).append(document.createTextNode(p.more));
      box.append(...part.childNodes);
      if (p.after) box.append(afterText(p.after));
    } else if (p.kind === 'split') {
      const part = document.createElement('div');
      part.innerHTML = p.head;
      // The block's element, inside its quotations.
      let top = part.firstElementChild!;
      for (let level = 0; level < (p.quoted ?? 0); level += 1) top = top.lastElementChild!;
      const inside = p.into === 'table' ? top.querySelector('tbody')! : top;
      for (const html of [...p.pieces, p.rest]) {
        const t = document.createElement('template');
        t.innerHTML = html;
        inside.append(t.content);
      }
      box.append(...part.childNodes);
      if (p.after) box.append(afterText(p.after));
    } else {
      const pre = document.createElement('pre');
      const code = document.createElement('code');
      code.textContent = `${[...p.pieces, p.rest].join('\n')}\n`;
      pre.append(code);
      box.append(pre, '\n');
    }
  }
  return normal(box.innerHTML);
}

/** The text that the whole-text rendering of `markdown` shows, without white space. */
function textOf(markdown: string): string {
  const box = document.createElement('div');
  box.innerHTML = markdownHtml(markdown);
  return box.textContent!.replace(/\s+/g, '');
}

function afterText(text: string): HTMLElement {
  const el = document.createElement('div');
  el.className = 'after';
  el.textContent = text;
  return el;
}

function normal(html: string): string {
  const box = document.createElement('div');
  box.innerHTML = html;
  return box.innerHTML.replace(/>\s+</g, '><').trim();
}

const SAMPLES: [string, string][] = [
  [
    'lines after empty lines that turn, as they arrive, into rules, items of a list or more of it',
    '- a\n\n- - -\n\n* b\n\n* * *x\n\n1. c\n\n12) d\n\n1234567890. e\n\n- f\n\n  g\n\n\tcode\n\n    more\n\n+ h\n\n-\n\n-x\n\n1\n\n## done\n\n> q\n\n    code\n',
  ],
  ['an indented fence after a heading that ended a list, closed at the margin', '- x\n# h\n  ~~~\na\n~~~\nb'],
  ['raw tags that open a link or leave text as it is, then addresses and marks in later blocks', 'Use <a href=x> and <code>.\n\nSee http://e.x & more.\n\n- www.f.x\n'],
  ['an indented fence after a rule that ended a list, closed at the margin', '- x\n---\n ```\na\n```\nb\n'],
  ['an indented fence after a quotation and an empty line that ended a list', '1. x\n> q\n\n   ~~~\na\n~~~\nb'],
  ['raw HTML running on over a fence at the margin', 'Text\n<div>\nin it\n~~~\n---\n\n~~~\ncode\n\nmore\n~~~\nafter'],
  ['a tag alone after a heading, then a fence at the margin', '# h\n<custom-tag>\n~~~\nx\n\n~~~\ncode\n\nmore\n~~~\nafter'],
  ['raw HTML in a list item, then a fence at the margin', '- x\n  <div>\n~~~\ncode\n\nmore\n~~~\nafter'],
  ['raw HTML running on over indented fences', '<custom-tag>\n   ```\n\n```\nx\n\ny'],
  ['raw HTML running on over an indented fence and a comment', '<div>\n  ```\n<!--\n\n  ```\n```\nx\n-->\n```'],
  ['tags in a paragraph, then raw HTML over empty lines', '<b>bold</b> text\nmore\n<pre>\nx\n\ncode\n</pre>\nafter\n\n<span>x</span>\n<!--\n  <div>\n\n-->\nend'],
  ['a tag in a paragraph, then a fence at the margin', 'Text <span>x</span>\n<b>bold</b> text\n```\ncode\n\nmore\n```\nafter'],
  ['paragraphs and a heading', 'First **bold** line\nsecond line\n\n## Heading\n\nLast paragraph with `code`.\n'],
  ['a loose list and its continuation', '- one\n\n- two\n\n  still two\n\n1. first\n2. second\n\nAfter the list.\n'],
  ['fenced code at the margin with blank lines', 'Intro:\n```ts\nconst a = 1;\n\n\nconst b = a < 2 && "x";\n```\nAfter.\n\n~~~\ntilde\n\n~~~\n'],
  ['an unclosed code block', 'Look:\n\n```py\nprint(1)\n\nprint(2)\n'],
  ['an indented fence inside a list', '- item\n\n  ```\n  code\n\nat margin inside\n  ```\n\nNext.\n'],
  ['a draft block with blank lines', 'Here is the reply:\n\n```draft\nHi Sam,\n\nFriday works.\n```\nThanks\n\nWould you like it shorter?\n'],
  ['an unclosed draft', 'Reply:\n\n```draft\nDear team,\n\nsee you.\n'],
  ['raw HTML over blank lines', 'Text\n\n<pre>\n\n<b>x</b>\n\n</pre>\n\n<!-- a\n\nb -->\n\nEnd <img src=x onerror=alert(1)>\n'],
  ['a table and a quotation', '| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n> more\n\n> another\n'],
  ['a reference defined after its use', 'See [the docs][d].\n\nMore text.\n\n[d]: https://docs.example/a\n'],
  ['a draft line inside a code block', '```\ncode\n```draft\nx\n```\nafter\n'],
  [
    'lists and indented lines after empty lines',
    '- a\n  - b\n\n  c\n\n* d\n\n   e\n\n10) f\n\n   g\n\n    h\n\n11) i\n\n    j\n-\tk\n\n  l\n\n1.     m\n\n  n\n\n- - -\n\n* * *\n\n-\n  o\n\n+ p\n\n 1. q\n\n  r\n',
  ],
  ['indented code after other blocks', '# Title\n\n    code\n\n    more\n\n> q\n\n    code\n\n<div>\nx\n\n    code\n  \n\tcode\n\nPara\n    lazy\n\n    code\n'],
  [
    'indented code ending in lines of blanks, and drafts next to it',
    '    a\n      \n\tb\n  \t c\n     \n\nPara\n\n    x\n    \n      \n  y\n\n    z\n```draft\nHi\n```\n\n    q\n      ',
  ],
  ['blocks after a code block', '```\nx\n```\n\n\n- a\n\n    - b\n```\ny\n```\n   \n\n    code\n'],
  [
    'tables going on over lines of blanks that hold a tab, and tables ended by raw HTML',
    '| a |\n|---|\n| 1 |\n\t\n| 2 |\n \t\nb\n\nPara\n\na\n-:\n \t\nb\n\n| a |\n   |---|\n\t\nb\n\n- x\n\t\n- y\n\n| a |\n|---|\n<div>\n```\n\t\n```\ncode\n\nmore\n```\n\n|\n-|\n<div\n```\n\t\n```\n\n`\n\n|a|\n|-|\n\t\n<b>x</b>\n\t\n<p  \n\n| a |\n|---|\n<b>\n\t\nx\n',
  ],
  [
    'lines of white space of any kind in lists, after empty lines, and after lists',
    '    \u00a0\n\n    y\n\nx\n\n\t\u3000\n\n    code\n\n- a\n\n\u00a0\n-\n\nPara\n\n- v\n\n\u3000\n\tx\n\nPara\n\n\u00a0\n- w\n\n1. a\n2. b\n\u00a0\n3) c\n\n- x\n\n\u00a0\n*u*\n\n* a\n  ```\n  x\n\u00a0\n  y\n  ```\n* u\n\n> q\n\n```\ncode\n```\n',
  ],
  ["list items' lines inside raw HTML", '<h1\n- m\n\n  <div\n```\n\nafter\n\n<div>\n- m\n\n  <div\n```\n'],
  ['block tags left open at the end of their lines, then empty lines', '<div\n\nx\n\nPara\n\n</div\n\n# h\n\n<P\n\n\nafter\n\n<div \n\nlast\n'],
  [
    'lists after empty lines that end other blocks',
    'Intro **words**\n\n- one\n- two\n\n> - quoted\n\n1. first\n\n    indented code\n\n- after code\n\n<div>\nx\n\n* after html\n\n- a\n\n  in a\n\n- b\n',
  ],
  // Headings and thematic breaks without empty lines around them end a block
  // at the margin; inside other constructs, or where the line before may
  // change how they read, they do not.
  ['headings one per line, and lines between rules', '# h1\n## h2 *em*\n###### h6\n####### seven\n#no\n#\ntext\n***\nmore\n___\nlast\n- - -\n* * *\n_ _ _\n   ### three in\n    # code\nafter\n# h #\n#\tt\n***\n'],
  ['lines of dashes after text, which underline it, and after other blocks', 'Title\n---\ntext\nmore\n---\n---\n# h\n---\n-- -\n--\n| a | b |\n|---|---|\n| 1 | 2 |\n---\nx\n===\n***\n    code\n---\ny\n - - -\nz\n  ---  \n'],
  ['headings and rules inside quotations, lists, code and raw HTML', '> q\n# h\n> # qh\nlazy\n# h2\n> ***\n***\n- item\n# h3\n- a\n  # in item\n  ***\n- b\n***\n1. x\n   ---\n***\n* y\n* * *\n- z\n\n  # in z\n<div>\n# in html\n***\n\n```\n# in code\n***\n```\n# after\n  ~~~\n# fenced\n  ~~~\n# out\n```draft\n# drafted\n```\n# last'],
  ['headings and rules among definitions and tables', '[a]: /u\n# h\n[b\n# h2\n]: /v\n***\n[a] [b]\n[c]: /w\n\'t\n# h3\n\'\n***\n[c]\n| a | b |\n|---|---|\n| 1 | 2 |\n# h4\n| x |\n|-|\n- - -\nname | b\n--- | ---\n***\nend'],
  ['carriage returns before headings and rules', 'x\r# h\n***\n# h\r> q\nlazy\n***\ny\r```\n# in code\n***\n'],
];

// Text arriving after a plain paragraph that changes how it, or the text
// before it, reads.
const APPENDS: [string, string][] = [
  ['emphasis and code spans closing', 'Plain words then *stars* and **strong**, a `code span`, _under_score_ and ~~gone~~ end'],
  ['a link, an image and a reference', 'See [the docs](https://docs.example/a "t") and ![pic](https://x.example/p.png) or [ref] end'],
  ['raw HTML and an autolink', 'Some <b>bold</b> text, <https://a.example/x> and <em>open'],
  ['www and address links', 'Visit www.example.com, write to mail@example.com or http://a.example/b now.'],
  ['entities and escapes', 'Tom &amp; Jerry &copy 2024 and \\*not em\\* end &#65;'],
  ['a line break starting a list', 'Intro words\n- one\n- two\n\nAfter list words\n1. first\n\nEnd'],
  ['a heading and a rule after empty lines', 'Words here\n\n## Heading words\n\nMore words\n\n---\n\nLast words'],
  ['a code fence closing', 'Before words\n\n```js\nconst a = 1;\n```\nAfter words and more'],
  ['a setext heading and a table', 'Title words\n===\n\nName words | b\n--- | ---\n1 | 2\n\nEnd words'],
  ['a hard break and trailing spaces', 'Line one  \nline two \n\nPara three   '],
  ['spaces and empty lines ending paragraphs', 'Para one  \n\nPara two \n\n\nPara three\n  \nThe **end** of\n\nit'],
  ['a paragraph after a quotation and an HTML block', '> quoted words\n\nPlain words\n\n<div>\nraw words\n\nAfter raw words'],
  [
    // Past a bound on how much of it is read, the block runs on to the end.
    'more lines that may start raw HTML after a lazy line than are read, then code holding empty lines and a list',
    `- a\nb\n${Array.from({ length: 30 }, (_, i) => `  <div>\n  \`\`\`\n  c${i}\n  \`\`\``).join('\n')}\n\n\`\`\`\nx\n\n- y\n\`\`\`\n\n- z\n\n  <div>\n\nEnd`,
  ],
  [
    // Inside the last item, a fence ends with the item: one at the margin opens another.
    'fences after a list that a lazy line left, inside its last item and after it',
    '- a\nb\n  ```\n```\n```\nz\n\n- a\nb\n  ```\nx\n```\n\n- y\n```\n\n1. a\nb\n   ~~~\n\n   c\nz\n~~~\n\n1. a\nb\n  ```\n\n- x\n```\nz\n',
  ],
  ['headings and rules between lines, without empty lines', 'Intro words\n# Heading words\nMore words\n***\nWords then\n---\n## Next words\n- - -\nEnd words'],
];

// These tests are long runs of synchronous work. The worker answers the test
// runner's messages only when it yields to the event loop, which the runner
// does not do between tests; past a minute without an answer it fails the
// whole run, so each test ends by yielding once.
afterEach(() => new Promise((resolve) => setTimeout(resolve, 0)));

describe('streamed answer rendering', () => {
  it.each(SAMPLES)('shows %s as the whole-text rendering does, at every step', (name, text) => {
    const renderer = new StreamedMarkdown();
    for (let end = 1; end <= text.length; end += 1) {
      const prefix = text.slice(0, end);
      const whole = normal(renderMarkdown(prefix));
      // A definition in the block still growing applies to the blocks
      // before it once the block is finished, or the answer is.
      if (name !== 'a reference defined after its use') expect(shown(renderer.parts(prefix)), JSON.stringify(prefix)).toBe(whole);
      expect(shown(renderer.parts(prefix, true)), JSON.stringify(prefix)).toBe(whole);
    }
  });

  it.each([
    ['a table whose rows may start raw HTML, between lines of blanks holding a tab', '|a|\n|-|\n\t\n<b>x</b>\n\t\n<p  \n\t\n<div>\n\t\nx\n'],
  ])('shows %s as the whole-text rendering does, taken in at once at every length', (_name, text) => {
    for (let end = 1; end <= text.length; end += 1) {
      const prefix = text.slice(0, end);
      expect(shown(new StreamedMarkdown().parts(prefix)), JSON.stringify(prefix)).toBe(normal(renderMarkdown(prefix)));
    }
  });

  // A paragraph whose last line of blanks was still arriving, then more.
  it.each([
    ['a tab', 'a\n\t', 'a\n\t\nb'],
    ['tabs, then an empty line', 'a\n\t\t', 'a\n\t\t\n\nb'],
    ['spaces and a tab, then a heading', 'a\n \t ', 'a\n \t \n\n# b'],
    ['spaces, then a list', 'para\n ', 'para\n \n- a'],
  ])('shows a paragraph after a line of %s as the whole-text rendering does', (_name, earlier, text) => {
    const renderer = new StreamedMarkdown();
    renderer.parts(earlier);
    expect(shown(renderer.parts(text))).toBe(normal(renderMarkdown(text)));
    expect(shown(renderer.finished(text))).toBe(normal(renderMarkdown(text)));
  });

  it.each(APPENDS)('shows %s as the whole-text rendering does, in steps of every size', (_name, text) => {
    for (const step of [1, 2, 3, 5, 8, 13]) {
      const renderer = new StreamedMarkdown();
      for (let end = step; end < text.length + step; end += step) {
        const prefix = text.slice(0, end);
        expect(shown(renderer.parts(prefix)), `${step}: ${JSON.stringify(prefix)}`).toBe(normal(renderMarkdown(prefix)));
      }
    }
  });

  it('lengthens a growing paragraph with plain text without rendering it again', () => {
    const renderer = new StreamedMarkdown();
    const first = renderer.parts('Done.\n\nThe **list** of')!.at(-1)!;
    const more = renderer.parts('Done.\n\nThe **list** of files, in order')!.at(-1)!;
    expect(more.kind === 'html' && first.kind === 'html' && more.blocks).toBe(first.kind === 'html' && first.blocks);
    expect(more.kind === 'html' && more.more).toBe(' files, in order');
    // A character that may change the reading renders the block again.
    const again = renderer.parts('Done.\n\nThe **list** of files, in order *a')!.at(-1)!;
    expect(again.kind === 'html' && again.more).toBeFalsy();
    expect(again.kind === 'html' && again.blocks).not.toBe(first.kind === 'html' && first.blocks);
  });

  it('reads plain words that lengthen a paragraph rendered whole once, however long they grow', () => {
    // The mark left open keeps the paragraph from going into pieces.
    const text = `*open paragraph start\n${'plain words '.repeat(10_000)}`;
    let read = 0;
    const test = RegExp.prototype.test;
    const spy = vi.spyOn(RegExp.prototype, 'test').mockImplementation(function (this: RegExp, source: string) {
      read += String(source).length;
      return test.call(this, source);
    });
    let parts: StreamPart[];
    try {
      parts = streamedCost(text, 300, renderMarkdown).parts;
    } finally {
      spy.mockRestore();
    }
    expect(read).toBeLessThan(10 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  it('shows a new paragraph of plain text as text, and does not render a shown paragraph again when it ends', () => {
    const renderer = new StreamedMarkdown();
    const start = renderer.parts('Done.\n\nThe list')!.at(-1)!;
    expect(start.kind === 'html' && [start.blocks, start.more]).toEqual([['<p></p>\n'], 'The list']);
    const rendered = vi.mocked(renderMarkdown).mock.calls.length;
    renderer.parts('Done.\n\nThe list of files\n\nNext');
    renderer.parts('Done.\n\nThe list of files\n\nNext **one**\n\nLast');
    // Only the block that was never shown plain is rendered.
    expect(vi.mocked(renderMarkdown).mock.calls.slice(rendered).map(([text]) => text)).toEqual(['Next **one**\n\n']);
  });

  it('keeps the parts of finished blocks while the answer grows', () => {
    const renderer = new StreamedMarkdown();
    const para = `${'word '.repeat(60)}\n\n`;
    const text = para.repeat(Math.ceil((2 * PART_SIZE) / para.length));
    const first = renderer.parts(`${text}Thr`);
    expect(first.length).toBeGreaterThanOrEqual(3);
    const second = renderer.parts(`${text}Three.\n\nFo`);
    expect(second.slice(0, first.length - 2)).toEqual(first.slice(0, first.length - 2));
    second.slice(0, first.length - 2).forEach((part, i) => expect(part).toBe(first[i]));
    expect(renderer.parts(`${text}Three.\n\nFo`)).toBe(second);
  });

  it('shows a long code block with empty lines as the whole-text rendering does, in steps', () => {
    const lines = Array.from({ length: 4000 }, (_, i) => (i % 3 === 0 ? '' : `line ${i} <b>&amp;</b>`));
    const text = `Code:\n\n\`\`\`\n${lines.join('\n')}\n\`\`\`\n\nAfter.\n`;
    const renderer = new StreamedMarkdown();
    for (let end = 1; end < text.length + 997; end += 997) {
      const prefix = text.slice(0, end);
      expect(shown(renderer.parts(prefix)), `at ${end}`).toBe(normal(renderMarkdown(prefix)));
    }
    const code = renderer.parts(text).find((p) => p.kind === 'code');
    expect(code?.kind === 'code' && code.pieces.length).toBeGreaterThanOrEqual(2);
  });

  // Long blocks kept in pieces, each with what may undo a cut after it.
  const row = (i: number) => `| ${i} | **item ${i}** with \`code|${i}\` | [link](https://a.example/${i}) |`;
  const item = (i: number) => `${i % 7 === 6 ? '  - nested' : `- item ${i} with *stress* and \`x_${i}\``}`;
  const line = (i: number) => (i % 5 === 0 ? `Line ${i} has **bold words** and snake_case_name here` : `Words of line ${i} go on and on.`);
  const LONG: [string, string][] = [
    ['a long table', `Intro.\n\n| n | what | where |\n|---:|:---|---|\n${Array.from({ length: 180 }, (_, i) => row(i)).join('\n')}\n\nAfter the table.\n`],
    ['a long table that a heading ends', `| a | b |\n|---|---|\n${Array.from({ length: 600 }, (_, i) => `| ${i} | x |`).join('\n')}\n# Heading\nmore\n`],
    ['a long tight list', `${Array.from({ length: 450 }, (_, i) => item(i)).join('\n')}\n\nAfter the list.\n`],
    ['a long list after a paragraph', `Intro.\n\n${Array.from({ length: 450 }, (_, i) => item(i)).join('\n')}\n\nAfter the list.\n`],
    ['a long ordered list', `${Array.from({ length: 400 }, (_, i) => `${i + 3}. step ${i} of the plan`).join('\n')}\n`],
    ['a long loose list', `Intro.\n\n${Array.from({ length: 450 }, (_, i) => item(i)).join('\n\n')}\n\nAfter the list.\n`],
    ['a long loose ordered list', `${Array.from({ length: 400 }, (_, i) => `${i + 3}) step ${i} of *the plan*${i % 9 === 0 ? '\n\n     more of it' : ''}`).join('\n\n')}\n`],
    ['a long list loose from its second item', `- first\n- second\n\n${Array.from({ length: 450 }, (_, i) => `- item ${i}`).join('\n')}\n`],
    ['a long list that turns loose and goes on', `${Array.from({ length: 700 }, (_, i) => `- item ${i}`).join('\n')}\n\n${Array.from({ length: 300 }, (_, i) => `- loose ${i} *x*`).join('\n\n')}\n`],
    ['a long list that turns loose', `${Array.from({ length: 600 }, (_, i) => `- item ${i}`).join('\n')}\n\n- loose now\n`],
    ['a long list that a list of another kind follows', `${Array.from({ length: 600 }, (_, i) => `- item ${i}`).join('\n')}\n* other\n+ third\n`],
    ['a long loose list whose continuations fall out of its items from 10 on', `${Array.from({ length: 450 }, (_, i) => `${i + 1}) step ${i} *of it*\n\n   more of ${i}`).join('\n\n')}\n`],
    ['lists of other kinds after empty lines', `${Array.from({ length: 60 }, (_, i) => Array.from({ length: 8 }, (_, j) => (i % 3 === 0 ? `- item ${j}` : i % 3 === 1 ? `${j + 1}. step ${j}` : `* point ${j}\n  more ${j}`)).join('\n')).join('\n\n')}\n`],
    ['long indented code that a paragraph ends', `${Array.from({ length: 700 }, (_, i) => (i % 40 === 39 ? '      ' : i % 9 === 0 ? `\tline ${i} <b>&amp;</b>` : `    line ${i}  `)).join('\n')}\nA paragraph\n    lazy line\n`],
    ['long indented code after a heading', `## Code\n\n${Array.from({ length: 600 }, (_, i) => (i % 50 === 49 ? '' : `    line ${i} <b>&amp;</b>`)).join('\n')}\n\nAfter.\n`],
    ['a long paragraph', `${Array.from({ length: 450 }, (_, i) => line(i)).join('\n')}\n\nNext paragraph.\n`],
    ['a long paragraph after a raw tag that would open a link', `Use the <a href=x> tag.\n\n${Array.from({ length: 450 }, (_, i) => (i % 50 === 49 ? `see http://e.x/${i} now` : line(i))).join('\n')}\n\nEnd http://f.x\n`],
    ['a long paragraph with marks over lines', `${Array.from({ length: 500 }, (_, i) => (i % 9 === 0 ? `Start *of a mark` : i % 9 === 1 ? `end of it* now` : `Plain line ${i}`)).join('\n')}\n`],
    ['a long paragraph that becomes a heading', `${Array.from({ length: 500 }, (_, i) => `Text line ${i}`).join('\n')}\n---\nafter\n`],
    ['a long paragraph that a list interrupts', `${Array.from({ length: 500 }, (_, i) => `Text line ${i}`).join('\n')}\n- an item\n- another\n`],
    [
      'a long paragraph whose lines start with marks, digits and links',
      `${Array.from({ length: 900 }, (_, i) => ['**Bold** words', `${i}0 items`, '[a link](https://a.example/x) and', '`code` then', '\u{1F642} emoji', '-5 degrees', '_under_ it', '~~gone~~ now', '![pic](https://a.example/p.png)', '"quoted" it', '[x](https://a.example/y): no', '2. not an item', '== not a line', '(round) x', '&amp; then'][i % 15] + ` line ${i}`).join('\n')}\n`,
    ],
    // Spaces at a line's end go with the line break after it (two make it a hard one); a tab stays.
    ['a long paragraph whose lines end in spaces', `${Array.from({ length: 450 }, (_, i) => `Words of line ${i} go on${['  ', ' ', '\t', '   '][i % 4]}`).join('\n')}\n\nAfter.\n`],
    // marked keeps the white space at an item's end, but at the list's last.
    ['a long tight list whose items end in white space', `${Array.from({ length: 450 }, (_, i) => `- item ${i} words${['  ', ' ', '\t', '\u00a0'][i % 4]}`).join('\n')}\n\nAfter.\n`],
    ['a long loose list whose items end in white space', `${Array.from({ length: 300 }, (_, i) => `${i + 1}. item ${i} words${['  ', ' '][i % 2]}`).join('\n\n')}\n\nAfter.\n`],
    ['headings one per line', `${Array.from({ length: 1500 }, (_, i) => `${'#'.repeat(1 + (i % 6))} h${i}`).join('\n')}\nThe end.`],
    ['lines between thematic breaks', `${Array.from({ length: 2000 }, (_, i) => (i % 2 ? ['***', '___', '- - -', '* * *'][(i >> 1) % 4] : `t${i} *x*`)).join('\n')}\nThe end.`],
    ['lines underlined by dashes', `${Array.from({ length: 1500 }, (_, i) => (i % 3 === 2 ? '---' : `Title ${i}`)).join('\n')}\nThe end.`],
    ['a long paragraph that a rule ends, then headings', `${Array.from({ length: 450 }, (_, i) => line(i)).join('\n')}\n***\n${Array.from({ length: 900 }, (_, i) => `## h${i}`).join('\n')}\n`],
    ['a long paragraph in other scripts', `${Array.from({ length: 900 }, (_, i) => `${['съешь', 'ξεσκεπάζω', '我能吞下', 'यह एक', 'نص عربي'][i % 5]} ${i} **it**`).join('\n')}\n`],
  ];

  it.each(LONG)('shows %s as the whole-text rendering does, in steps, once finished', (_name, text) => {
    for (const step of [613]) {
      const renderer = new StreamedMarkdown();
      for (let end = step; end < text.length + step; end += step) {
        const prefix = text.slice(0, end);
        renderer.parts(prefix);
        expect(shown(renderer.parts(prefix, true)), `${step}: at ${end}`).toBe(normal(renderMarkdown(prefix)));
      }
    }
  });

  // White space at the end of a line: rendered alone, a list's last item
  // and a draft's last line lose it, where the whole block keeps it.
  it.each([
    ['a tight list', `${Array.from({ length: 260 }, (_, i) => `- item ${i} words  `).join('\n')}\n\nAfter.\n`],
    ['a draft left open', `\`\`\`draft\n${Array.from({ length: 260 }, (_, i) => `draft line ${i} words${['  ', '\u00a0 '][i % 2]}`).join('\n')}\n`],
  ])('shows %s whose lines end in white space as the whole-text rendering does, taken in by steps of any size', (_name, text) => {
    for (const step of [97, 1500]) {
      const renderer = new StreamedMarkdown();
      for (let end = step; end < text.length; end += step) renderer.parts(text.slice(0, end));
      expect(shown(renderer.parts(text, true)), `steps of ${step}`).toBe(normal(renderMarkdown(text)));
    }
  });

  // A long block, then an empty line and what follows, the end taken in a
  // character at a time: a line still arriving after the empty line may
  // start the next block, which does not make a list loose.
  const lines = (line: (i: number) => string) => Array.from({ length: 300 }, (_, i) => line(i)).join('\n');
  const list = lines((i) => `- item ${i} with words`);
  const ENDED: [string, string, string][] = [
    ['a list, then a table', list, '\n\n| a | b |\n|---|---|\n| 1 | 2 |\n'],
    ['a list, then a heading', list, '\n\n## Heading\n'],
    ['a list, then a quotation', list, '\n\n> quoted\n'],
    ['a list, then fenced code', list, '\n\n```\ncode\n```\n'],
    ['a list, then raw HTML', list, '\n\n<div>\nx\n</div>\n'],
    ['a list, then a rule', list, '\n\n---\n'],
    ['a list, then more of its items', list, '\n\n- more\n- again\n'],
    ['a list, then a line of its last item', list, '\n\n  more of it\n'],
    ['a nested list, then a table', lines((i) => (i % 3 ? `  - inner ${i}` : `- item ${i}`)), '\n\n| a |\n|---|\n| 1 |\n'],
    ['a quoted list, then a heading', lines((i) => `> - item ${i}`), '\n\n# Heading\n'],
    ['a table, then a heading', `| a | b |\n|---|---|\n${lines((i) => `| ${i} | words |`)}`, '\n\n# Heading\n'],
    ['a paragraph, then fenced code', lines((i) => `Line ${i} with words`), '\n\n```\ncode\n```\n'],
  ];

  it.each(ENDED)('shows %s as the whole-text rendering does, once finished', (_name, block, end) => {
    const text = block + end;
    const renderer = new StreamedMarkdown();
    renderer.parts(block);
    for (let at = block.length + 1; at <= text.length; at += 1) renderer.parts(text.slice(0, at));
    expect(shown(renderer.parts(text, true))).toBe(normal(renderMarkdown(text)));
  });

  // A long list, then an empty line and a line that is (or is not) one more
  // of its items, or an empty line that does not make it loose: taken in by
  // a step that ends at each character of the end, and finished at every
  // character. Whether the list is loose is read only from whole lines, as
  // marked reads them.
  const LOOSENED: [string, string, string][] = [
    ['a list, then an item after an empty line', list, '\n\n- x y\n'],
    ['an ordered list, then an item after an empty line', lines((i) => `${i + 1}. item ${i} with words`), '\n\n301. x y\n'],
    ['a quoted list, then an item after an empty line', lines((i) => `> - item ${i} with words`), '\n>\n> - x y\n'],
    ["a list item's lines, then an item after an empty line", `- item\n${lines((i) => `  line ${i} with words`)}`, '\n\n- x y\n'],
    ['a list, then a line that is no item after an empty line', list, '\n\n-x y\n'],
    ['a nested list, then a line that is no item after an empty line', lines((i) => `- item ${i}\n  - sub ${i}`), '\n\n-x\n  more\n'],
    ['a list whose last item holds code with an empty line in it, then an item', list, '\n  ```\n\n  code\n  ```\n- c\n'],
    ['a list whose last item holds a list with an empty line in it, then an item', list, '\n  - x\n\n  - y\n- c\n'],
  ];

  it.each(LOOSENED)('shows %s as the whole-text rendering does, whatever step ends in its end', (_name, block, end) => {
    const text = block + end;
    const want = normal(renderMarkdown(text));
    for (let at = 1; at <= end.length; at += 1) {
      const renderer = new StreamedMarkdown();
      renderer.parts(block.slice(0, 1000));
      renderer.parts(text.slice(0, block.length + at));
      expect(shown(renderer.finished(text)), JSON.stringify(end.slice(0, at))).toBe(want);
    }
    const renderer = new StreamedMarkdown();
    renderer.parts(block);
    for (let at = block.length + 1; at <= text.length; at += 1) {
      const prefix = text.slice(0, at);
      renderer.parts(prefix);
      expect(shown(renderer.parts(prefix, true)), JSON.stringify(prefix.slice(block.length))).toBe(normal(renderMarkdown(prefix)));
    }
  });

  // A long list that an earlier text made loose, the line after its empty
  // line then rewritten so that it is tight (the earlier text, the text).
  it.each([
    ['an empty item that gains text', `${list}\n\n-\n  more\n`, `${list}\n\n-x\n  more\n`],
    ['an indented line that gains a marker', `${list}\n\n  x y\n`, `${list}\n\n+  x y\n`],
    ['an item that becomes a quotation', `${list}\n\n - x y\n`, `${list}\n\n> - x y\n`],
    ['an empty line before the last item taken out, one in its code kept', `${list}\n  \`\`\`\n\n  x\n  \`\`\`\n\n- c\n`, `${list}\n  \`\`\`\n\n  x\n  \`\`\`\n- c\n`],
  ])('shows a long list loose only in an earlier text, %s, as the whole-text rendering does', (_name, earlier, text) => {
    const renderer = new StreamedMarkdown();
    renderer.finished(earlier);
    expect(shown(renderer.finished(text))).toBe(normal(renderMarkdown(text)));
  });

  // The end of long indented code, each taken in a character at a time.
  const CODE_ENDS: [string, string][] = [
    ['lines of blanks, a tab and a paragraph', '      \n\tb\n  \t c\n     \n\nPara\n    lazy\n'],
    ['a line of blanks still arriving', '    x\n    \n      '],
    ['a paragraph right after it', '    x\nPara *em*\n\n    y\n'],
    ['a draft right after it, and one inside it', '    z\n```draft\nHi\n```\n\n    q\n    ```draft\nr\n```\n'],
    ['a fence and a list right after it', '    z\n```\ncode\n```\n    w\n- item\n'],
  ];

  it.each(CODE_ENDS)('shows the end of long indented code, %s, as the whole-text rendering does', (_name, end) => {
    const start = `Intro.\n\n${repeat(200, (i) => `    line ${i} <b>&amp;</b>`)}\n`;
    const renderer = new StreamedMarkdown();
    renderer.parts(start);
    for (let at = 1; at <= end.length; at += 1) {
      const prefix = start + end.slice(0, at);
      expect(shown(renderer.parts(prefix)), JSON.stringify(end.slice(0, at))).toBe(normal(renderMarkdown(prefix)));
    }
    expect(renderer.parts(start + end.slice(0, 1)).some((p) => p.kind === 'code' && p.pieces.length > 0)).toBe(true);
  });

  // Long blocks that cannot be cut into pieces (a loose list only once it is
  // known to be loose), each about 64 KB.
  const repeat = (n: number, f: (i: number) => string, sep = '\n') => Array.from({ length: n }, (_, i) => f(i)).join(sep);
  const UNCUT: [string, string][] = [
    ['a loose list', `${repeat(900, (i) => `- item ${i} with *stress* and \`x_${i}\``, '\n\n')}\n`],
    ['a loose ordered list', `${repeat(900, (i) => `${i + 1}. step ${i} of the **plan** here`, '\n\n')}\n`],
    ['a quotation of many paragraphs', `${repeat(1400, (i) => (i % 10 === 9 ? '>' : `> quoted line ${i} with _marks_ in it`))}\n`],
    ['a quotation of a list with lines continuing it unmarked', `${repeat(1400, (i) => `${i % 40 === 39 ? '' : '> '}- quoted item ${i} with _marks_ in it`)}\n`],
    ['a list of one item whose lines go on without its indent', `- the item\n${repeat(1600, (i) => `line ${i} of the item`)}\n`],
    ['nested lists', `${repeat(3000, (i) => (i % 3 === 0 ? `- top ${i}` : `    - inner ${i} **b**`))}\n\n- loose\n`],
    ['text under a reference definition', `[d]: https://docs.example/a\n\n${repeat(1200, (i) => `Line ${i} links [d] and *more*.`, '\n\n')}\n`],
    ['a draft of many paragraphs', `\`\`\`draft\n${repeat(1400, (i) => (i % 10 === 9 ? '' : `reply line ${i} with _marks_ in it`))}\n\`\`\`\n`],
    ['a table row that never ends', `| a | b |\n|---|---|\n| ${repeat(4000, (i) => `cell ${i}`, ' ')} |\n`],
  ];

  // Long quotations kept in pieces, each with something inside it that a
  // piece must not be cut across (or that leaves it whole from there on).
  const quoted = (n: number, f: (i: number) => string = (i) => `quoted line ${i} with *marks* and \`x_${i}\``) => repeat(n, (i) => `> ${f(i)}`);
  const QUOTED: [string, string][] = [
    ['a long quotation', `Intro.\n\n${quoted(450)}\n\nAfter.\n`],
    ['a long nested quotation', `${repeat(450, (i) => `> > deep line ${i} of **it**`)}\n`],
    ['a long nested quotation that its outer one carries on', `${repeat(450, (i) => `> > deep line ${i} of **it**`)}\n> back out\n>\n> out\n`],
    ['a long quotation whose lines end in spaces', `${repeat(450, (i) => `> line ${i} of it${i % 2 === 0 ? '  ' : ' '}`)}\n`],
    ['a long draft whose lines end in spaces', `\`\`\`draft\n${repeat(450, (i) => `draft line ${i} words  `)}\n\`\`\`\n`],
    ['a long quotation with marks without spaces', `${repeat(450, (i) => `>line ${i} of it`)}\n`],
    ['a long quotation of a tight list', `${repeat(450, (i) => `> ${i % 7 === 6 ? '  - nested' : `- item ${i} with \`x_${i}\``}`)}\n`],
    ['a long quotation of an ordered list', `${repeat(450, (i) => `> ${i + 2}. step ${i}`)}\n`],
    ['a long quotation of a loose list', `${repeat(900, (i) => `> - item ${i} *x*\n>`)}\n`],
    ['a long quotation of a table', `> | a | b |\n> |---|:-:|\n${repeat(450, (i) => `> | ${i} | **x** \`y\` |`)}\n`],
    ['a lazy line in a long quotation', `${quoted(250)}\nlazy line without marks\n${quoted(250)}\n`],
    ['a mark with nothing after it', `${quoted(250)}\n>\n${quoted(250)}\n`],
    ['a fence inside a long quotation', `${quoted(250)}\n> \`\`\`\n> code line\n>\n> more code\n> \`\`\`\n${quoted(250)}\n`],
    ['a fence opened and left open', `${quoted(250)}\n> \`\`\`js\n${quoted(200)}\n`],
    ['a list inside a long quotation', `${quoted(250)}\n> - an item\n> - another\n${quoted(250)}\n`],
    ['setext underlines in a long quotation', `${quoted(250)}\n> ---\n${quoted(150)}\n> ===\n${quoted(150)}\n`],
    ['an unmarked underline after a long quotation', `${quoted(250)}\n---\n${quoted(150)}\n`],
    ['indented code in a long quotation', `${quoted(250)}\n>\n>     indented code\n>     more code\n${quoted(250)}\n`],
    ['a deeper quotation inside a long one', `${quoted(250)}\n>> deeper line\n${quoted(250)}\n`],
    ['a tab after a mark', `${quoted(250)}\n>\ttabbed line\n${quoted(250)}\n`],
    ['a heading that ends a long quotation', `${quoted(250)}\n# Heading\n${quoted(150)}\n`],
    ['lines starting with digits and marks', `${quoted(450, (i) => (i % 5 === 0 ? `${i}0 items *open` : `line ${i} closes* it`))}\n`],
    ['raw HTML inside a long quotation', `${quoted(250)}\n> <div>\n> raw\n${quoted(250)}\n`],
    ['nested quotations of changing depth', `${repeat(900, (i) => `${'>'.repeat(1 + (i % 3))} line ${i} of it`)}\n`],
    ['nested quotations of changing depth whose lines start with marks', `${repeat(900, (i) => `${'>'.repeat(1 + (i % 3))} ${['**b** it', `${i}0 of`, '[l](https://a.example/l) x', '`c` y', '\u{1F642} z', 'word'][i % 6]} line ${i}`)}\n`],
    ['nested quotations of changing depth with unmarked lines', `${repeat(900, (i) => `${i % 4 === 3 ? '' : `${'>'.repeat(1 + (i % 3))} `}line ${i} of it`)}\n`],
    ['a nested quotation ending in a list after lazy lines', `${repeat(300, (i) => `${'>'.repeat(1 + (i % 2))} line ${i}`)}\n> - item\n>> - deeper item\n`],
    ['lazy lines that start other blocks', `${repeat(300, (i) => `${'>'.repeat(1 + (i % 3))} line ${i}`)}\n> 1. one\n# heading\n> | a |\n> |---|\n>> ---\n${repeat(200, (i) => `>> line ${i}`)}\n`],
    ['quoted paragraphs before a long one', `> first\n>\n> second\n>\n>> deeper\n${repeat(900, (i) => `${'>'.repeat(1 + (i % 2))} line ${i} of it`)}\n`],
    ['a long draft that a line goes on after its end', `Intro.\n\n\`\`\`draft\n${repeat(900, (i) => (i % 3 === 0 ? `**Line** ${i} of the reply` : `line ${i} with \`x_${i}\``))}\n\`\`\`\nThanks *all*\n\nAfter.\n`],
    ['a long draft left open, with a line like its end inside', `\`\`\`draft\n${repeat(450, (i) => (i === 300 ? '```js' : `line ${i} of the reply`))}\n`],
    ['a long draft that another draft follows', `\`\`\`draft\n${repeat(450, (i) => `line ${i} of the reply`)}\n\`\`\`\n\`\`\`draft\nsecond\n\`\`\`\n`],
    ['a quoted table whose rows stop starting with a bar', `> | a | b |\n> |---|---|\n${repeat(300, (i) => `> | ${i} | x |`)}\n> ${repeat(150, (i) => `${i} | y`, '\n> ')}\n`],
  ];

  it.each(QUOTED)('shows %s as the whole-text rendering does, in steps, once finished', (_name, text) => {
    for (const step of [613]) {
      const renderer = new StreamedMarkdown();
      for (let end = step; end < text.length + step; end += step) {
        const prefix = text.slice(0, end);
        renderer.parts(prefix);
        expect(shown(renderer.parts(prefix, true)), `${step}: at ${end}`).toBe(normal(renderMarkdown(prefix)));
      }
    }
  });

  // Lists of one long item whose text goes on over lines indented under it,
  // each with something inside it that a piece must not be cut across (or
  // that leaves it whole from there on).
  const itemLines = (n: number, f: (i: number) => string = (i) => `line ${i} of the item with *marks* and \`x_${i}\``, indent = '  ') => repeat(n, (i) => `${indent}${f(i)}`);
  const ITEMS: [string, string][] = [
    ["a list's only item", `Intro.\n\n- The item:\n${itemLines(300)}\n\nAfter.\n`],
    ["a list's only item whose lines end in spaces", `- The item:\n${itemLines(300, (i) => `line ${i} of it  `)}\n`],
    ['an ordered item', `7. Step:\n${itemLines(900, (i) => `line ${i} of **it**`, '   ')}\n`],
    ['an item after five spaces', `-     code\n${itemLines(300)}\n`],
    ["an item's lines starting with marks, digits and links", `* x\n${itemLines(900, (i) => `${['**Bold** words', `${i}0 items`, '[a link](https://a.example/x) and', '`code` then', '\u{1F642} emoji', '-5 degrees', '_under_ it', '"quoted" it', '2. not an item', '== not a line'][i % 10]} line ${i}`)}\n`],
    ['an item that another item follows', `- first\n${itemLines(150)}\n- second\n${repeat(600, (i) => `- item ${i} *b*`)}\n`],
    ['an item that a lazy line goes on', `- first\n${itemLines(150)}\nlazy line\n${itemLines(150)}\n`],
    ['an item that an empty line and more text turn loose', `- first\n${itemLines(150)}\n\n  second paragraph\n${itemLines(100)}\n`],
    ['an item that a paragraph follows', `- first\n${itemLines(150)}\n\nAfter it.\n`],
    ['an item that other blocks go on', `- first\n${itemLines(150)}\n  - nested\n  # heading\n  \`\`\`\n  code\n  \`\`\`\n  > q\n${itemLines(150)}\n`],
    ['an item with a mark left open over many lines', `- first\n${itemLines(900, (i) => (i === 300 ? 'Start *of it' : i === 600 ? 'end of it* now' : `line ${i} of the item's text`))}\n`],
    ['an item with lines indented further, and a tab', `- first\n${itemLines(150)}\n     deeper line\n${itemLines(150)}\n  \ttabbed\n${itemLines(150)}\n`],
    ['an item with an underline and table rows', `- first\n${itemLines(150)}\n  ===\n${itemLines(100)}\n  | a | b |\n  |---|---|\n  | 1 | 2 |\n${itemLines(100)}\n`],
    ['an item ending in a line of no-break spaces', `- first\n${itemLines(150)}\n  \u00a0\u00a0\n${itemLines(20)}\n  \u00a0`],
    ['an item with hard breaks and spaces at its lines\' ends', `- first\n${itemLines(900, (i) => `line ${i} *b*${['  ', ' ', '\\', ''][i % 4]}`)}\n`],
    ['an item with a definition in it, and links defined after it', `- first [a][d]\n${itemLines(150)}\n  [e]: https://docs.example/e\n${itemLines(150, (i) => `line ${i} [e] [x][d]`)}\n\n[d]: https://docs.example/d\n`],
  ];

  // Paragraphs of one long line, kept in pieces cut inside the line, each
  // with something a cut must not split or that leaves it whole from there on.
  const longLine = (n: number, f: (i: number) => string = (i) => `the value ${i} with **bold words**, [a link](https://a.example/${i}) and \`code_${i % 89}\` in it`) =>
    Array.from({ length: n }, (_, i) => f(i)).join(', ');
  const LINES: [string, string][] = [
    ['a paragraph of one long line', `Intro.\n\n${longLine(200)}\n\nAfter.\n`],
    ['a quotation of one long line', `> ${longLine(200)}\n\nAfter.\n`],
    ['nested quotations of long lines, one of them lazy', `> > ${longLine(120)}\n${longLine(120)}\n> > ${longLine(60)}\n`],
    ["a list's only item of one long line, lines under it going on", `- ${longLine(120)}\n  ${longLine(120)}\n\nAfter.\n`],
    ['a draft of one long line', `\`\`\`draft\n${longLine(200)}\n\`\`\`\nThanks.\n`],
    ['a long line of Chinese and Japanese, with addresses and marks inside its words', `${longLine(300, (i) => `我能吞下玻璃而不伤身体。すべての**人間**は生まれながら${i % 2 === 0 ? ` www.example.com/${'路径'.repeat(60)}` : ''}${i % 5 === 0 ? `名前${i}a@b.example.com` : ''}で自由`)}\n\nAfter.\n`],
    ['a long line with a mark left open for many KB', `${longLine(200, (i) => (i === 40 ? 'start **of it' : i === 150 ? 'end of it** now' : `plain words ${i} here`))}\n`],
    ['a long line that column marks far apart and a delimiter row turn into a table', `${longLine(300, (i) => (i % 120 === 100 ? 'a | b' : `words ${i} *x* and more plain words to fill the line up`))}\n|---|---|---|\n| 1 | 2 | 3 |\n`],
    ['a long line that an underline turns into a heading', `${longLine(150)}\n===\nAfter.\n`],
    ['long lines with escapes, backslashes, tabs, two spaces and hard breaks', `${longLine(150, (i) => ['\\*not em\\*', 'back\\ slash', 'tab\there', 'two  spaces', 'end  \nnext', 'a\\\nb', '_under_ it', '~~gone~~ x'][i % 8])}\n`],
    ['a heading of one long line', `Intro.\n\n## ${longLine(200)}\n\nAfter.\n`],
    ['a heading of one long line with words ending in marks, and closing marks', `# ${longLine(200, (i) => `C# and F# ${i} # and ## marks`)} ##  \n`],
    ['a heading of one long line that another line follows', `### ${longLine(150)}\nnext line\n`],
    ['a long line of links defined after it, in a quotation and a list item', `> ${longLine(120, (i) => `see [the note][n${i % 3}] and [n${i % 4}]`)}\n\n- ${longLine(120, (i) => `see [n${i % 3}]`)}\n\n[n0]: https://a.example/0\n[n1]: https://a.example/1 "One"\n[n3]: <https://a.example/3>\n`],
  ];

  it.each([...ITEMS, ...LINES])('shows %s as the whole-text rendering does, in steps, once finished', (_name, text) => {
    const renderer = new StreamedMarkdown();
    for (let end = 613; end < text.length + 613; end += 613) {
      const prefix = text.slice(0, end);
      renderer.parts(prefix);
      expect(shown(renderer.parts(prefix, true)), `at ${end}`).toBe(normal(renderMarkdown(prefix)));
    }
  });

  // Long blocks whose last lines change how the lines before them read,
  // taken in at once, after a part of them, or in steps.
  const addresses = (n: number) => Array.from({ length: n }, (_, i) => `http://b.example/x${i}`).join(' ');
  const ENDINGS: [string, string][] = [
    ['a delimiter row without column marks after a long paragraph', `${repeat(400, (i) => `line ${i} text`)}\n:-:\n`],
    ['a short delimiter row after long lines', `${longLine(100)}\n${longLine(100)}\n-:\n`],
    ['an empty line inside a long quotation', `> ${addresses(200)}\n>\n> c\n`],
    ['an empty line inside a long quotation of short lines, then a lazy line', `${quoted(200)}\n>\nc\n`],
    ['a line of blanks holding a tab after a long table', `| n | x |\n|---|---|\n${repeat(300, (i) => `| ${i} | x |`)}\n\t\nb\n`],
    ['an empty line after a block tag left open, after a long paragraph', `${repeat(400, (i) => `line ${i} text`)}\n<div\n\nx\n`],
    ["a list's only item of one long line ending in a no-break space", `- ${longLine(100)}\u00a0`],
    ["a list's only item of many lines ending in a no-break space", `- item\n${repeat(700, (i) => `  line ${i}`)} \u00a0`],
    ["a list's only item of many lines ending in a block tag", `- item\n${repeat(700, (i) => `  line ${i}`)}\n  <p`],
    ["a list's only item of many lines ending in a block tag and spaces", `- item\n${repeat(700, (i) => `  line ${i}`)}\n  <p `],
  ];
  it.each(ENDINGS)('shows %s as the whole-text rendering does, taken in at once or in steps', (_name, text) => {
    const whole = normal(renderMarkdown(text));
    for (const first of [text.length, 3000, 4000]) {
      const renderer = new StreamedMarkdown();
      renderer.parts(text.slice(0, first));
      expect(shown(renderer.finished(text)), `after ${first}`).toBe(whole);
    }
  });

  // A text that changes from where a long block was last cut: the pieces
  // before the cut may read otherwise (an address goes on, a line becomes an
  // underline or a hard break), so they are taken in again.
  it.each([
    ['a long line of addresses', addresses(500)],
    ['a long quotation of addresses', `> ${addresses(500)}`],
    ["a list's only item of addresses", `- ${addresses(500)}`],
    ['a long paragraph of lines of addresses', repeat(400, (i) => `line ${i} http://b.example/x${i}`)],
  ])('shows %s as the whole-text rendering does when the text changes from where it was last cut', (_name, first) => {
    for (const edit of ['y', '\n===', '  \nnext', '\n-:', '===\n']) {
      const renderer = new StreamedMarkdown();
      for (let end = 100; end < first.length + 100; end += 100) renderer.parts(first.slice(0, end));
      const cut = (renderer as unknown as { split: { cut: number } | null }).split?.cut ?? 0;
      expect(cut, edit).toBeGreaterThan(0);
      const text = `${first.slice(0, cut)}${edit} more text\n`;
      expect(shown(renderer.finished(text)), edit).toBe(normal(renderMarkdown(text)));
    }
  });

  // A text that changes in the line that ended a finished block (the block,
  // that line, what follows): the block may go on over the new line.
  it.each([
    ['long indented code', `Intro.\n\n${repeat(330, (i) => `    code ${i}`)}\n`, '    code 330\n', `${repeat(70, (i) => `    code ${331 + i}`)}\n`],
    ['a list, then an item after an empty line', `${repeat(40, (i) => `- item ${i}`)}\n\n`, '- next\n', 'After.\n'],
  ])('shows %s as the whole-text rendering does when the text changes in the line that ended it', (_name, block, line, rest) => {
    const text = block + line + rest;
    for (let at = block.length; at < block.length + 5; at += 1) {
      const renderer = new StreamedMarkdown();
      renderer.finished(`${text.slice(0, at)}x${text.slice(at)}`);
      expect(shown(renderer.finished(text)), `x at ${at - block.length}`).toBe(normal(renderMarkdown(text)));
    }
  });

  it('keeps a long quotation, the text of a long list item, or a long line, in pieces inside its elements, rendering only the growing one', () => {
    // The case, the elements around the block, its kind, and how many
    // renderings of more than two parts' text it makes at most: each line
    // is rendered about once, with no rendering of the whole block as it
    // grows.
    const cases: [[string, string][], string, number, string, number][] = [
      [QUOTED, 'a long quotation', 1, 'paragraph', 0],
      [QUOTED, 'a long nested quotation', 2, 'paragraph', 0],
      [QUOTED, 'a long quotation of a tight list', 1, 'list', 0],
      [QUOTED, 'a long quotation of a loose list', 1, 'list', 0],
      [QUOTED, 'a long quotation of a table', 1, 'table', 0],
      [QUOTED, 'nested quotations of changing depth', 3, 'paragraph', 0],
      [QUOTED, 'nested quotations of changing depth with unmarked lines', 3, 'paragraph', 0],
      [QUOTED, 'quoted paragraphs before a long one', 2, 'paragraph', 0],
      [ITEMS, "a list's only item", 1, 'paragraph', 0],
      [ITEMS, 'an ordered item', 1, 'paragraph', 0],
      [ITEMS, "an item's lines starting with marks, digits and links", 1, 'paragraph', 0],
      // The piece after the open mark grows until it is closed.
      [ITEMS, 'an item with a mark left open over many lines', 1, 'paragraph', 6],
      // Cut as a list once the second item comes.
      [ITEMS, 'an item that another item follows', 0, 'list', 2],
      [LINES, 'a paragraph of one long line', 0, 'paragraph', 0],
      [LINES, 'a quotation of one long line', 1, 'paragraph', 0],
      [LINES, "a list's only item of one long line, lines under it going on", 1, 'paragraph', 0],
      [LINES, 'a draft of one long line', 1, 'paragraph', 0],
      [LINES, 'a heading of one long line', 0, 'paragraph', 0],
      [LINES, 'a long line of Chinese and Japanese, with addresses and marks inside its words', 0, 'paragraph', 0],
    ];
    for (const [table, name, depth, into, large] of cases) {
      const text = table.find(([n]) => n === name)![1];
      const renderer = new StreamedMarkdown();
      const before = vi.mocked(renderMarkdown).mock.calls.length;
      for (let end = 997; end < text.length + 997; end += 997) renderer.parts(text.slice(0, end));
      const parts = renderer.parts(text, true);
      const split = parts.find((p) => p.kind === 'split');
      expect(split?.kind === 'split' && [split.quoted ?? 0, split.into], name).toEqual([depth, into]);
      expect(split?.kind === 'split' ? split.pieces.length : -1, name).toBeGreaterThanOrEqual(1);
      const calls = vi.mocked(renderMarkdown).mock.calls.slice(before);
      expect(calls.filter(([source]) => source.length > 2 * PART_SIZE + 1000).length, name).toBeLessThanOrEqual(large);
      expect(calls.reduce((n, [source]) => n + source.length, 0), name).toBeLessThan((2 + 1 / REGROW) * text.length);
    }
  });

  it.each(UNCUT)('renders %s again only as it grows by a fixed fraction, and exactly once finished', (_name, text) => {
    const step = 1024;
    const renderer = new StreamedMarkdown();
    const before = vi.mocked(renderMarkdown).mock.calls.length;
    for (let end = step; end < text.length; end += step) {
      const prefix = text.slice(0, end);
      const parts = renderer.parts(prefix);
      // What is shown unrendered is at most the fraction of the text.
      const behind = parts.reduce((n, p) => n + ((p.kind !== 'code' && p.after?.length) || 0), 0);
      expect(behind, `at ${end}`).toBeLessThanOrEqual(REGROW * end + step);
      if (end % (16 * step) !== 0) continue;
      // The text is shown as the text before the last `behind` characters
      // renders, then those characters as they were written.
      const box = document.createElement('div');
      box.innerHTML = shown(parts);
      const after = [...box.querySelectorAll('.after')].map((el) => el.textContent).join('');
      expect(after, `at ${end}`).toBe(prefix.slice(end - behind));
      box.querySelectorAll('.after').forEach((el) => el.remove());
      expect(box.textContent!.replace(/\s+/g, ''), `at ${end}`).toBe(textOf(prefix.slice(0, end - behind)));
    }
    const rendered = readSince(renderMarkdown, before);
    // Linear in the text: each rendering is at least 1 + REGROW times the one before.
    expect(rendered).toBeLessThan((2 + 1 / REGROW) * text.length);
    expect(shown(renderer.parts(text, true))).toBe(normal(renderMarkdown(text)));
  });

  // A closing line after an empty line finishes the block, is taken back (a
  // cleaner holding it), and put back: the block is not rendered whole again.
  it('shows a long block rendered whole that a line finishes while its rendering lags as it was shown, and exactly once the text has grown by the fraction', () => {
    const block = UNCUT.find(([name]) => name.startsWith('a quotation of a list'))![1];
    const textIn = (parts: StreamPart[]) => {
      const box = document.createElement('div');
      box.innerHTML = shown(parts);
      return box.textContent!.replace(/\s+/g, '');
    };
    const renderer = new StreamedMarkdown();
    for (let end = 1024; end < block.length; end += 1024) renderer.parts(block.slice(0, end));
    const closing = '\nLet me know if you need more.';
    renderer.parts(block + closing);
    const growing = renderer.parts(block);
    const last = growing.at(-1)!;
    expect(last.kind === 'html' && last.after).toBeTruthy();
    const before = vi.mocked(renderMarkdown).mock.calls.length;
    const late = renderer.parts(block + closing);
    expect(readSince(renderMarkdown, before)).toBeLessThan(closing.length);
    expect(textIn(late)).toBe(textIn(growing) + textOf(closing));
    const next = repeat(1000, (i) => `Next line ${i} of words.`);
    for (let end = 100; end < next.length; end += 100) {
      const text = `${block}\n${next.slice(0, end)}`;
      const parts = renderer.parts(text);
      if (end >= REGROW * block.length) expect(shown(parts), `at ${end}`).toBe(normal(renderMarkdown(text)));
    }
    const text = `${block}\n${next}`;
    expect(shown(renderer.finished(text))).toBe(normal(renderMarkdown(text)));
  });

  // Long paragraphs in pieces where a piece leaves a mark open for a long
  // while, so that cutting one is tried at every step in vain.
  const OPEN: [string, string][] = [
    ['a lone star', `${repeat(3000, (i) => (i === 400 ? 'Then 2 * 3 is six' : `Plain line ${i} of words`))}\n`],
    ['a backslash', `${repeat(3000, (i) => (i === 400 ? 'Path C:\\dir here' : `Plain line ${i} of words`))}\n`],
    ['a mark closed much later', `${repeat(3000, (i) => (i === 400 ? 'Start *of a mark' : i === 1500 ? 'end of it* now' : `Plain line ${i} of words`))}\n`],
  ];

  it.each(OPEN)('tries to cut a long paragraph after %s only as it grows by a fixed fraction', (_name, text) => {
    const step = 512;
    const renderer = new StreamedMarkdown();
    const before = vi.mocked(renderMarkdown).mock.calls.length;
    for (let end = step; end < text.length; end += step) {
      const parts = renderer.parts(text.slice(0, end));
      const behind = parts.reduce((n, p) => n + ((p.kind !== 'code' && p.after?.length) || 0), 0);
      expect(behind, `at ${end}`).toBeLessThanOrEqual(REGROW * end + step);
    }
    const rendered = readSince(renderMarkdown, before);
    // The pieces tried and the growing rest, each under the same bound.
    expect(rendered).toBeLessThan(2 * (2 + 1 / REGROW) * text.length);
    expect(shown(renderer.parts(text, true))).toBe(normal(renderMarkdown(text)));
  });

  it.each([
    ['a list of one item with many lines', (n: number) => `- the item\n${repeat(n, (i) => `  line ${i} of it`)}\n`],
    ['a table whose rows do not start with a bar', (n: number) => `a | b\n--- | ---\n${repeat(n, (i) => `${i} | x`)}\n`],
    ['a paragraph whose lines start with digits', (n: number) => `Intro\n${repeat(n, (i) => `${i}0 items of words`)}\n`],
  ])('looks at each line of %s about once however often it grows', (_name, text) => {
    // The patterns run over the text while it streams in steps, for a text
    // and one four times as long: about four times as many, not sixteen.
    const runs = (n: number) => {
      const whole = text(n);
      const renderer = new StreamedMarkdown();
      const exec = vi.spyOn(RegExp.prototype, 'exec');
      for (let end = 1024; end < whole.length; end += 1024) renderer.parts(whole.slice(0, end));
      const count = exec.mock.calls.length;
      exec.mockRestore();
      return count;
    };
    expect(runs(8000)).toBeLessThan(7 * runs(2000));
  });

  it.each([
    ['a short block: every time', 1000, 1100, false, true],
    ['a long block grown less than the fraction: not yet', 40000, 40000 * (1 + REGROW) - 1, false, false],
    ['a long block grown by the fraction: again', 40000, 40000 * (1 + REGROW), false, true],
    ['the finished answer: always', 40000, 40001, true, true],
  ])('renders a growing block again: %s', (_case, rendered, length, final, again) => {
    expect(rendersAgain(rendered, length, final)).toBe(again);
  });

  it.each([
    ['paragraphs', repeat(2000, (i) => `Point ${i}: it *matters*.`, '\n\n'), 'html'],
    ['a long tight list', `Intro.\n\n${repeat(3000, (i) => `- item ${i} with *stress*`)}\n\nAfter.`, 'split'],
    ['a long table', `| a | b |\n|---|---|\n${repeat(6000, (i) => `| ${i} | **x** |`)}\n`, 'split'],
    ['a long quotation', `Intro.\n\n${repeat(3000, (i) => `> line ${i} with *stress*`)}\n\nAfter.`, 'split'],
  ])('takes a finished answer of %s given at once in parts, long blocks in pieces, as streamed', (_name, text, kind) => {
    const renderer = new StreamedMarkdown();
    const before = vi.mocked(renderMarkdown).mock.calls.length;
    const parts = renderer.finished(text);
    expect(parts.length).toBeGreaterThan(kind === 'html' ? text.length / (2 * PART_SIZE) : 0);
    expect(parts.some((p) => p.kind === kind && (p.kind !== 'split' || p.pieces.length > 1))).toBe(true);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
    const rendered = readSince(renderMarkdown, before);
    expect(rendered).toBeLessThan(3 * text.length);
  });

  it('keeps long lists, tables and paragraphs in pieces, rendering only the growing one', () => {
    for (const [name, text] of LONG.filter(([n]) => ['a long table', 'a long tight list', 'a long list after a paragraph', 'a long paragraph', 'a long paragraph in other scripts', 'a long loose list', 'a long loose ordered list'].includes(n))) {
      const renderer = new StreamedMarkdown();
      let largest = 0;
      for (let end = 997; end < text.length + 997; end += 997) {
        const before = vi.mocked(renderMarkdown).mock.calls.length;
        renderer.parts(text.slice(0, end));
        for (const [source] of vi.mocked(renderMarkdown).mock.calls.slice(before)) largest = Math.max(largest, source.length);
      }
      const split = renderer.parts(text).find((p) => p.kind === 'split');
      expect(split?.kind === 'split' ? split.pieces.length : -1, name).toBeGreaterThanOrEqual(1);
      expect(largest, name).toBeLessThan(2 * PART_SIZE + 1000);
    }
  });

  // Rendered whole, each would be given to the renderer at once, and about
  // four times its length in all.
  it.each([
    ['headings one per line', 1.5],
    ['lines between thematic breaks', 1.5],
    ['lines underlined by dashes', 1.5],
    // The paragraph goes into pieces (a growing piece is rendered again at each step).
    ['a long paragraph that a rule ends, then headings', 3],
  ])('ends a block after each heading or thematic break of %s, rendering each block about once', (name, times) => {
    const text = LONG.find(([n]) => n === name)![1];
    const start = vi.mocked(renderMarkdown).mock.calls.length;
    const { parts, read } = streamedCost(text, 997, renderMarkdown);
    const calls = vi.mocked(renderMarkdown).mock.calls.slice(start);
    expect(Math.max(...calls.map(([source]) => source.length))).toBeLessThan(2 * PART_SIZE);
    expect(read).toBeLessThan(times * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  it.each([
    ['long indented code that a paragraph ends', 0],
    ['a long paragraph whose lines start with marks, digits and links', 0],
    ['nested quotations of changing depth whose lines start with marks', 0],
    ['a long draft that a line goes on after its end', 0],
    // Cut again as a loose list once: its first piece is all it had.
    ['a long list that turns loose and goes on', 1],
  ])('keeps %s in pieces as it grows, rendering more than two parts at once at most %i times', (name, times) => {
    const text = [...LONG, ...QUOTED].find(([n]) => n === name)![1];
    const renderer = new StreamedMarkdown();
    const before = vi.mocked(renderMarkdown).mock.calls.length;
    for (let end = 997; end < text.length + 997; end += 997) renderer.parts(text.slice(0, end));
    const parts = renderer.parts(text, true);
    expect(parts.some((p) => (p.kind === 'split' || p.kind === 'code') && p.pieces.length > 0)).toBe(true);
    const large = vi.mocked(renderMarkdown).mock.calls.slice(before).filter(([source]) => source.length > 2 * PART_SIZE + 1000);
    expect(large.length).toBeLessThanOrEqual(times);
  });

  it.each(['a long loose list whose continuations fall out of its items from 10 on', 'lists of other kinds after empty lines'])(
    'ends the block where %s ends a list, rendering each part about once',
    (name) => {
      const text = LONG.find(([n]) => n === name)![1];
      const renderer = new StreamedMarkdown();
      const before = vi.mocked(renderMarkdown).mock.calls.length;
      for (let end = 997; end < text.length + 997; end += 997) renderer.parts(text.slice(0, end));
      const calls = vi.mocked(renderMarkdown).mock.calls.slice(before);
      expect(Math.max(...calls.map(([source]) => source.length))).toBeLessThan(2 * PART_SIZE);
      expect(calls.reduce((n, [source]) => n + source.length, 0)).toBeLessThan(1.5 * text.length);
    },
  );

  it("keeps a long table in pieces when some of its pieces hold links and its header quotes", () => {
    const rows = Array.from({ length: 600 }, (_, i) => (i % 50 === 7 ? `| ${i} | [see](https://a.example/${i}) |` : `| ${i} | it's "${i}" |`));
    const text = `| n | what's "it" |\n|---|---|\n${rows.join('\n')}\n`;
    const renderer = new StreamedMarkdown();
    for (let end = 997; end < text.length + 997; end += 997) {
      const prefix = text.slice(0, end);
      expect(shown(renderer.parts(prefix)), `at ${end}`).toBe(normal(renderMarkdown(prefix)));
    }
    const split = renderer.parts(text).find((p) => p.kind === 'split');
    expect(split?.kind === 'split' ? split.pieces.length : -1).toBeGreaterThanOrEqual(1);
  });

  it('renders the blocks finished in one update together', () => {
    const renderer = new StreamedMarkdown();
    const text = Array.from({ length: 40 }, (_, i) => `## Point ${i}\n\nIt *matters* because ${i}.`).join('\n\n');
    const before = vi.mocked(renderMarkdown).mock.calls.length;
    renderer.parts(`${text}\n\nLast`);
    expect(vi.mocked(renderMarkdown).mock.calls.length - before).toBe(1);
  });

  it.each([RENDER_STEP, 4096, 5000])('steps through a long text in line-ended steps of at most %i', (size) => {
    const text = Array.from({ length: 5000 }, (_, i) => `line ${i} \u{1F600}`).join('\n');
    const steps: string[] = [];
    for (let shown = ''; shown !== text; shown = nextStep(text, shown, size)) steps.push(nextStep(text, shown, size));
    expect(steps.length).toBeGreaterThan(text.length / size - 1);
    steps.forEach((s, i) => {
      expect(text.startsWith(s)).toBe(true);
      expect(s.length - (steps[i - 1]?.length ?? 0)).toBeLessThanOrEqual(size);
      if (s !== text) expect(s.endsWith('\n')).toBe(true);
    });
    expect(nextStep('short', 'other text', size)).toBe('short');
  });

  it('cuts a long code block into pieces and adds only to the last', () => {
    const renderer = new StreamedMarkdown();
    const line = 'x = compute(1234567890)\n';
    const body = line.repeat(Math.ceil((3 * PART_SIZE) / line.length));
    const parts = renderer.parts(`Code:\n\n\`\`\`py\n${body}`);
    const code = parts.at(-1);
    expect(code?.kind).toBe('code');
    if (code?.kind !== 'code') return;
    expect(code.pieces.length).toBeGreaterThanOrEqual(2);
    expect([...code.pieces, code.rest].join('\n')).toBe(body.slice(0, -1));
    const more = renderer.parts(`Code:\n\n\`\`\`py\n${body}y = 2\n`).at(-1);
    expect(more?.kind === 'code' && more.pieces.slice(0, code.pieces.length)).toEqual(code.pieces);
    expect(more?.kind === 'code' && more.pieces[0]).toBe(code.pieces[0]);
  });

  it('starts again when the text is replaced rather than extended', () => {
    const renderer = new StreamedMarkdown();
    renderer.parts('Old answer.\n\nMore.\n\n');
    expect(shown(renderer.parts('New.'))).toBe(normal(renderMarkdown('New.')));
  });

  // Lines that may start raw HTML, each followed by a construct that raw
  // HTML would run on over: whether it does is read from that line, and from
  // where a block is known to start, not from the start of the whole block.
  // Where no later start is known (a list no longer followed, a table), the
  // block is read so only up to a bound, then rendered whole as it grows.
  it.each([
    ['at the margin', (i: number) => `<b>x${i}</b> text\n \`\`\`\ncode ${i}\n \`\`\``],
    ['between the items of a list', (i: number) => `- item ${i}\n<b>x${i}</b> text\n \`\`\`\ncode ${i}\n \`\`\``],
    ['after a list that is no longer followed', (i: number) => `${i === 0 ? '- a\n' : ''}<b>x${i}</b> text\n  \`\`\`\n  code ${i}\n  \`\`\``],
    ['tags alone', (i: number) => `<div>\n<!-- c\n${i} -->\nText ${i}`],
    ['at two spaces after a lazy line', (i: number) => `${i === 0 ? '- a\nb\n' : ''}  <div>\n  \`\`\`\n  code ${i}\n  \`\`\``],
    ['at three spaces after a nested list and a lazy line', (i: number) => `${i === 0 ? '- a\n  - b\nc\n' : ''}   <span>\n   \`\`\`\n   x${i}\n   \`\`\``],
    ['in the rows of a table between lines of blanks holding a tab', (i: number) => `${i === 0 ? '| a | b |\n|---|---|\n' : ''}<b>\n\t`],
    ['in many short blocks', (i: number) => `- a${i}\nb\n${'  <div>\n  - x\n'.repeat(6)}\nP${i}\n`],
  ])('reads whether lines %s start raw HTML in work linear in the length of the block', (_name, make) => {
    const text = Array.from({ length: 2000 }, (_, i) => make(i)).join('\n');
    const [looked, rendered] = [vi.mocked(lastBlock).mock.calls.length, vi.mocked(renderMarkdown).mock.calls.length];
    const { parts, read } = streamedCost(text, 300, endsInHtml);
    expect(read + readSince(lastBlock, looked)).toBeLessThan(3 * text.length);
    expect(readSince(renderMarkdown, rendered)).toBeLessThan(8 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });
});

describe('a streamed text that changes before its end', () => {
  const lines = (n: number, f: (i: number) => string) => Array.from({ length: n }, (_, i) => f(i)).join('\n');
  const TEXT = [
    'Intro **words**.\n\n',
    `${lines(300, (i) => `- item ${i} of the list`)}\n\n`,
    `\`\`\`js\n${lines(400, (i) => `const v${i} = ${i};`)}\n\`\`\`\n\n`,
    `${lines(200, (i) => `Paragraph ${i} with *stress*.\n`)}\n`,
    `${lines(400, (i) => (i % 30 === 29 ? '      ' : `    let v${i} = ${i};`))}\n\n`,
    `| a | b |\n|---|---|\n${lines(300, (i) => `| ${i} | x |`)}\n\n`,
    'Would you like more?\n\nLast **paragraph**.\n',
  ].join('');
  const rendered = (from: number) => readSince(renderMarkdown, from);
  /**
   * `text` taken in by steps of 300 characters, each step giving the texts
   * `feed` makes of the text up to its end (rewrites among them), then
   * finished: the finished parts, and the length of all the text rendered
   * and read for looseness.
   */
  const rewrittenCost = (text: string, feed: (end: number) => string[]) => {
    const [start, looked] = [vi.mocked(renderMarkdown).mock.calls.length, vi.mocked(listLoose).mock.calls.length];
    const renderer = new StreamedMarkdown();
    for (let end = 300; end < text.length; end += 300) for (const given of feed(end)) renderer.parts(given);
    const parts = renderer.finished(text);
    return { parts, read: readSince(renderMarkdown, start) + readSince(listLoose, looked) };
  };

  it('shows a block read past its bound, and the blocks after it, as the whole-text rendering does when the text changes before, inside or after it', () => {
    const head = `- a\nb\n${lines(80, (i) => `  <div>\n  \`\`\`\n  code ${i}\n  \`\`\``)}`;
    const text = `Intro.\n\n${head}\n\n\`\`\`\nfenced\n\n- not an item\n\`\`\`\n\n- x\n\n- y\n\nEnd.\n`;
    for (const cut of [3, 20, 700, head.length, text.length - 30, text.length - 3]) {
      const renderer = new StreamedMarkdown();
      for (let end = 97; end < text.length; end += 97) renderer.parts(text.slice(0, end));
      renderer.parts(text);
      const changed = `${text.slice(0, cut)}\n\n\`\`\`\n${text.slice(cut)}`;
      expect(shown(renderer.parts(changed)), `cut at ${cut}`).toBe(normal(renderMarkdown(changed)));
      expect(shown(renderer.finished(changed)), `cut at ${cut}`).toBe(normal(renderMarkdown(changed)));
    }
  });

  it('shows an answer with a draft opening inside code as the whole-text rendering does when the text changes before, inside or after that line', () => {
    const text = `Intro *here*.\n\n- a\n- b\n\n\`\`\`\n${lines(300, (i) => `code ${i}`)}\n\`\`\`draft\nreply *x*\n\`\`\`\n\nEnd.\n`;
    const draft = text.indexOf('```draft');
    for (const cut of [3, 12, draft - 10, draft + 1, draft + 5, draft + 12, text.length - 3]) {
      const renderer = new StreamedMarkdown();
      for (let end = 97; end < text.length; end += 97) renderer.parts(text.slice(0, end));
      renderer.parts(text);
      for (const changed of [text.slice(0, cut), `${text.slice(0, cut)}x\n\n${text.slice(cut)}`, text]) {
        renderer.parts(changed.slice(0, -2));
        expect(shown(renderer.parts(changed, true)), `cut at ${cut}`).toBe(normal(renderMarkdown(changed)));
      }
    }
  });

  // Text taken back by a few characters at every step (as a cleaner holds
  // back a line that may yet be dropped): what was found of the growing
  // block is kept, not read again from its start each time.
  it.each([
    ['a loose list', (i: number) => `- item ${i}: some words\n\n`],
    ['a paragraph that a mark left open keeps whole', (i: number) => (i === 0 ? '*open\n' : `line ${i} of text with words\n`)],
    // Cut inside its one line: the pieces before the text taken back stay.
    ['a paragraph of one long line', (i: number) => `word${i} and some more `],
    ['a heading of one long line', (i: number) => (i === 0 ? '## Heading ' : `word${i} and some more `)],
    ["the text of a list's only item on one long line", (i: number) => (i === 0 ? '- Item ' : `word${i} and some more `)],
    // Not cut at all (a word mixing scripts): its growing piece is rendered again only from where the texts differ.
    ['a line in a script without spaces, with digits', (i: number) => `漢字のテキスト${i}です。`],
    // A draft opening inside code changes how all the text reads: rendered whole.
    ['an answer with a draft opening inside code', (i: number) => (i === 0 ? 'Intro.\n\n```\n```draft\n' : `line ${i} of code\n`)],
  ])('reads %s taken back at its end at every step in work linear in its length', (_name, make) => {
    const text = Array.from({ length: 3000 }, (_, i) => make(i)).join('');
    const { parts, read } = rewrittenCost(text, (end) => [text.slice(0, end), text.slice(0, end - 20)]);
    expect(read).toBeLessThan(20 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  // The line still arriving shown with a guess at its end, taken back with
  // the next text at every step.
  it.each([
    ['a paragraph of many lines', '', (i: number) => `line ${i} of the paragraph\n`],
    ['a table', '| a | b |\n|---|---|\n', (i: number) => `| cell ${i} | more ${i} |\n`],
    ["a list's only item of many lines", '- first\n', (i: number) => `  line ${i} with words\n`],
    ['a quotation holding lists and paragraphs (rendered whole)', '', (i: number) => `> - item ${i}\n>\n> text ${i} here\n>\n`],
  ])('reads %s whose line still arriving is rewritten at every step in work linear in its length', (_name, head, make) => {
    const text = head + Array.from({ length: 3000 }, (_, i) => make(i)).join('');
    const { parts, read } = rewrittenCost(text, (end) => [`${text.slice(0, end)}xyz`]);
    expect(read).toBeLessThan(20 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  // The end taken back into a line that is then ended (with a line break, or
  // with more lines): the lines that turn whole are not those of the text
  // that follows, and a piece cut before one of them is taken back with it.
  it.each([
    ['a tight list', '', (i: number) => `- item ${i} of text\n`],
    ['a loose list', '', (i: number) => `- item ${i} of text\n\n`],
    ['a table', '| a | b |\n|---|---|\n', (i: number) => `| cell ${i} | more ${i} |\n`],
    ['a quoted paragraph', '', (i: number) => `> line ${i} of text\n`],
    // Another item makes it a list whose first piece is all of that item.
    ["a list's only item of many lines", '- first\n', (i: number) => `  line ${i} with words\n`],
  ])('reads %s whose end is taken back into a line that is then ended at every step in work linear in its length', (_name, head, make) => {
    const text = head + Array.from({ length: 3000 }, (_, i) => make(i)).join('');
    for (const [back, put] of [[20, '\n'], [256, '\n'], [1000, 'x\n- y\n']] as const) {
      const { parts, read } = rewrittenCost(text, (end) => [text.slice(0, end), text.slice(0, end - back) + put]);
      // What is taken back is read again at every step: it counts too.
      expect(read, `taken back ${back}`).toBeLessThan(30 * text.length);
      expect(shown(parts)).toBe(normal(renderMarkdown(text)));
    }
  });

  // The last character of a long line cut inside it replaced at every step:
  // the cut before it read that character.
  it.each([
    ['a paragraph of one line of Chinese', '', '中文字符测试文本'],
    ['a quoted line of Japanese', '> ', '日本語のテキストです'],
    ['a heading of one line of Chinese', '# ', '标题文字'],
  ])('reads %s whose last character is replaced at every step in work linear in its length', (_name, lead, words) => {
    const text = lead + words.repeat(4000);
    const { parts, read } = rewrittenCost(text, (end) => [text.slice(0, end), `${text.slice(0, end - 1)}X`]);
    expect(read).toBeLessThan(20 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  // A line after an empty line finishes the block before it; a cleaner may
  // hold that line back (a closing offer) until more text follows it.
  it.each([
    ['a paragraph', '', (i: number) => `line ${i} with words\n`],
    ['a table', '| a | b |\n|---|---|\n', (i: number) => `| cell ${i} | more ${i} |\n`],
    ['a tight list', '', (i: number) => `- item ${i} with words\n`],
    ['a loose list', '', (i: number) => `- item ${i} with words\n\n`],
    ['a quoted paragraph', '', (i: number) => `> line ${i} with words\n`],
    ["a list's only item of many lines", '- first\n', (i: number) => `  line ${i} with words\n`],
    // Rendered whole, not in pieces: its last rendering is kept.
    ['a paragraph whose lines leave brackets open', '', (i: number) => `line ${i} [y] words\n`],
    ['a quotation holding lists and paragraphs', '', (i: number) => `> - item ${i}\n>\n> text ${i} here\n>\n`],
    ['raw HTML', '<div>\n', (i: number) => `line ${i} <b>words</b>\n`],
  ])('reads %s again only from where it stopped when the line that finished it is taken back at every step', (_name, head, make) => {
    const text = head + Array.from({ length: 3000 }, (_, i) => make(i)).join('');
    // The line taken back alone, or with the end of the block's last line.
    for (const back of [0, 1]) {
      const { parts, read } = rewrittenCost(text, (end) => {
        const lines = text.slice(0, text.lastIndexOf('\n', end - 1) + 1);
        return [`${lines}\nLet me know if you need more.`, lines.slice(0, lines.length - back), text.slice(0, end)];
      });
      expect(read, `taken back ${back}`).toBeLessThan(30 * text.length);
      expect(shown(parts)).toBe(normal(renderMarkdown(text)));
    }
  });

  // What the block scanner reads, line by line: the input of every RegExp test.
  const regExpRead = (run: () => void) => {
    let read = 0;
    const test = RegExp.prototype.test;
    const spy = vi.spyOn(RegExp.prototype, 'test').mockImplementation(function (this: RegExp, source: string) {
      read += String(source).length;
      return test.call(this, source);
    });
    try {
      run();
    } finally {
      spy.mockRestore();
    }
    return read;
  };
  const code = (indent: string, lines = 3000) => Array.from({ length: lines }, (_, i) => `${indent}const v${i} = ${i};\n`).join('');
  // A code block's closing line (with a line after it) taken back at every
  // step: the block is open again with its pieces.
  it.each([
    ['a fenced code block', `\`\`\`js\n${code('')}`, '```\n\nLet me know.'],
    ['an indented code block', `Intro.\n\n${code('    ')}`, 'Let me know.'],
  ])('reads %s again only from where it stopped when its closing line is taken back at every step', (_name, text, closing) => {
    const renderer = new StreamedMarkdown();
    const read = regExpRead(() => {
      for (let end = 300; end < text.length; end += 300) {
        renderer.parts(text.slice(0, text.lastIndexOf('\n', end - 1) + 1) + closing);
        renderer.parts(text.slice(0, end));
      }
    });
    expect(read).toBeLessThan(40 * text.length);
    expect(shown(renderer.finished(text))).toBe(normal(renderMarkdown(text)));
  });

  // A block holding code, not kept in pieces, its end taken back at every
  // step: its scan, and the look for a line to cut it at, are taken up again
  // from a line before what was taken back.
  it.each([
    ['code in a list item', (lines: number) => `- item\n\n${code('      ', lines)}`, 40, 1],
    ['a fenced block in a quotation', (lines: number) => `> \`\`\`\n${code('> ', lines)}`, 300, 60],
  ])('reads %s taken back at its end at every step in work linear in its length', (_name, make, step, back) => {
    const run = (text: string) => {
      const renderer = new StreamedMarkdown();
      const read = regExpRead(() => {
        for (let end = step; end < text.length; end += step) {
          renderer.parts(text.slice(0, end));
          renderer.parts(text.slice(0, end - back));
        }
      });
      expect(shown(renderer.finished(text))).toBe(normal(renderMarkdown(text)));
      // The characters the block scanner read, and all that its tests read.
      return { scanned: (renderer as unknown as { scanned: number }).scanned, read };
    };
    const [short, long] = [make(750), make(3000)];
    const [few, many] = [run(short), run(long)];
    expect(many.scanned).toBeLessThan(5 * long.length);
    expect(many.read / few.read).toBeLessThan((1.5 * long.length) / short.length);
  });

  it('shows the text of a list\'s only item as the whole-text rendering does when its last line, still arriving, is rewritten into a nested list', () => {
    let text = '- first\n';
    for (let i = 0; text.length < 5000; i += 1) text += `  item ${i} the value **b** and \`c\`\n`;
    const renderer = new StreamedMarkdown();
    for (let end = 1000; end < 4941; end += 1000) renderer.parts(text.slice(0, end));
    // Ends in "\n  i": the line still arriving becomes "  1. n".
    renderer.parts(text.slice(0, 4941));
    const changed = `${text.slice(0, 4940)}1. n`;
    expect(shown(renderer.parts(changed, true))).toBe(normal(renderMarkdown(changed)));
    const grown = changed + text.slice(4941);
    expect(shown(renderer.finished(grown))).toBe(normal(renderMarkdown(grown)));
  });

  it('takes in again only from about where the texts differ, and shows what the whole-text rendering shows', () => {
    for (let cut = 0; cut < TEXT.length; cut += 2039) {
      const renderer = new StreamedMarkdown();
      for (let end = 997; end < TEXT.length; end += 997) renderer.parts(TEXT.slice(0, end));
      const before = renderer.parts(TEXT);
      const changed = `${TEXT.slice(0, cut)}Changed *here*.\n\n${TEXT.slice(cut + 3)}`;
      const start = vi.mocked(renderMarkdown).mock.calls.length;
      const parts = renderer.finished(changed);
      // Past the blocks before the change, which stay as they were, only
      // the text from the part that holds the change is rendered again.
      expect(rendered(start), `cut at ${cut}`).toBeLessThan(2 * (changed.length - cut) + 3 * PART_SIZE);
      expect(shown(parts), `cut at ${cut}`).toBe(normal(renderMarkdown(changed)));
      const same = before.findIndex((part, i) => parts[i] !== part);
      if (cut > TEXT.length / 2) expect(same).toBeGreaterThan(0);
    }
  });

  it('renders an answer cleaned as it streams, whose closing offers come and go, about as a plain one', () => {
    const body = Array.from({ length: 400 }, (_, i) => (i % 10 === 9 ? 'Would you like another example?' : `Point ${i}: the value with **bold words** and \`code\`.`));
    const text = `Sure, here is the answer:\n\n${body.join('\n\n')}\n\nThe end.`;
    const stream = (clean: boolean) => {
      const cleaner = new StreamedClean();
      const renderer = new StreamedMarkdown();
      const start = vi.mocked(renderMarkdown).mock.calls.length;
      for (let end = 7; end < text.length; end += 7) renderer.parts(clean ? cleaner.clean(text.slice(0, end), false) : text.slice(0, end));
      const parts = renderer.finished(clean ? cleaner.clean(text, true) : text);
      const rendered = readSince(renderMarkdown, start);
      return { parts, rendered };
    };
    const plain = stream(false);
    const cleaned = stream(true);
    // Each offer taken off the end and put back renders again only the
    // paragraph before it and itself.
    expect(cleaned.rendered).toBeLessThan(1.5 * plain.rendered);
    expect(shown(cleaned.parts)).toBe(normal(renderMarkdown(extractAnswer(text))));
  });

  it('shows what the whole-text rendering shows when a paragraph is taken off the end and comes back', () => {
    const renderer = new StreamedMarkdown();
    const offer = TEXT.lastIndexOf('Would');
    const steps = [TEXT.slice(0, offer + 10), TEXT.slice(0, offer - 2), TEXT.slice(0, offer + 30), TEXT.slice(0, 200), TEXT];
    for (const text of steps) expect(shown(renderer.parts(text))).toBe(normal(renderMarkdown(text)));
    expect(shown(renderer.finished(TEXT))).toBe(normal(renderMarkdown(TEXT)));
  });
});

describe('reference definitions in a streamed answer', () => {
  const filler = (n: number) => Array.from({ length: n }, (_, i) => `Filler paragraph ${i} with **marks** and more words.`).join('\n\n');
  const DEFINED: [string, string][] = [
    ['a definition after the text that uses it', 'See [the docs][d] and [D].\n\nMore **text**.\n\n[d]: https://docs.example/a "T"\n\nEnd [d][].\n'],
    ['a label defined twice: the first wins', 'Use [x] and [y][x].\n\n[x]: https://one.example\n\n[X]: https://two.example\n\nAgain [x].\n'],
    ['definitions in code blocks and quotations', 'Use [c], [q] and [i].\n\n```\n[c]: https://code.example\n```\n\n> [q]: https://quote.example\n\n    [i]: https://indented.example\n\nEnd.\n'],
    ['a definition in a list item', '- Use [l].\n- [l]: https://list.example\n\nText [l].\n'],
    ['a label over lines, and a title on the next line', 'See [Foo\n  Bar] and [t].\n\n[foo bar]: https://fb.example\n[t]: https://t.example\n"A title"\n\nEnd.\n'],
    ['a definition that a paragraph cannot hold', 'Text [p]\n[p]: https://not.example\n\n[p]\n\n[p]: https://p.example\n'],
    ['a use far before its definition', `Intro [far].\n\n${filler(180)}\n\n- item [far]\n- item\n\n[far]: https://far.example\n\nLast.\n`],
    ['labels in other case and spacing, and a later duplicate', 'See [The  Guide], [x][the\nguide] and [THE GUIDE][].\n\nMore.\n\n[the guide]: https://g.example\n\n[The Guide]: https://other.example\n\nEnd [the guide].\n'],
    ['definitions in a quotation and a list item, used before them', 'Use [q], [l] and [n].\n\n> [q]: https://q.example\n> quoted\n\n- a\n- [l]: https://l.example\n\n  [n]: https://n.example\n\nEnd [q].\n'],
    ['a label over quoted lines, defined after the quotation', '> See [foo\n> bar] and\n> [Foo\n>   Bar][].\n\n[foo bar]: https://fb.example\n'],
    ['a block using several labels, defined one by one', 'Uses [a], [b] and [c][a].\n\nMid [b].\n\n[b]: https://b.example\n\nMore [a].\n\n[a]: https://a.example\n\n[c]: https://c.example\n'],
    ['a label never defined, in full and collapsed form', 'See [the docs][nowhere] and [none][].\n\nMore [x][nowhere].\n'],
    ['an address that encodeURI rejects', 'See [it][bad] and [bad][].\n\nMore.\n\n[bad]: https://bad.example/\ud800x\n\nEnd [bad].\n'],
    ['a javascript: address', 'Click [here][js] or [js][] **now**.\n\n[js]: javascript:alert(1)\n'],
    ['addresses that need the sanitiser', "See [q][q], [up][u] and [ftp][f].\n\n[q]: https://q.example/?a='b'&c=\"d\"\n[u]: HTTP://Upper.example/x\n[f]: ftp://f.example/x\n"],
    ['a title in the definition', 'See [the site][t] and [t][].\n\n[t]: https://t.example "The title"\n'],
    ['full references in another case and spacing, defined twice', 'See [x][The   Guide] and [THE\nGUIDE][].\n\n[the guide]: https://g.example\n\n[The Guide]: https://other.example\n\nEnd [y][the guide].\n'],
    ['full references to labels defined one by one and one never', 'A [a][x], [b][y], [c][z] and [y].\n\n[y]: https://y.example\n\nMid [m][x] and [n][z].\n\n[x]: https://x.example "X"\n\nEnd.\n'],
    ['full references defined in a quotation and a list item', 'Use [a][q] and [b][l].\n\n> quoted\n> [q]: https://q.example\n\n- item\n- [l]: https://l.example\n\nEnd [c][q].\n'],
    ['images in reference form, and the stand-in prefix in the text', 'An ![pic][img], ![][img] and [see][img].\n\nText nimbrel-label:1: and [a][b].\n\n[img]: https://img.example/p.png\n[b]: https://b.example\n'],
    ['full references in a long list and quotation in pieces', [
      Array.from({ length: 260 }, (_, i) => `- item ${i} ${i % 7 ? 'plain' : '[the guide][g]'}`).join('\n'),
      Array.from({ length: 230 }, (_, i) => `> quoted ${i} ${i % 11 ? 'plain' : '[q][Q]'}`).join('\n'),
      '[g]: https://g.example\n\n> [q]: https://q.example\n\nEnd.\n',
    ].join('\n\nBetween.\n\n')],
    ['labels with escapes and brackets, defined after their uses', 'See [l\\[1], [x][l\\]2], [a\\*b] and [n[e]st].\n\nMid [L\\[1][] and [c\\\\[d].\n\n[l\\[1]: https://one.example\n\n[l\\]2]: https://two.example\n\n[A\\*B]: https://star.example\n\n[n[e]st]: https://nest.example\n\n[c\\\\[d]: https://c.example\n\nEnd [l\\]2].\n'],
    ['a long block of definitions with titles and a duplicate, used before and after it', `See [a][d0], [d3] and [z][d199].\n\n${Array.from({ length: 200 }, (_, i) => `[d${i === 150 ? 3 : i}]: https://d.example/${i}${['', ' "T"', " 't'", ' (p)'][i % 4]}`).join('\n')}\n\nEnd [d3] and [d150].\n`],
    ['a long block of definitions that other lines go on', `Use [d5], [t], [o] and [q].\n\n${Array.from({ length: 160 }, (_, i) => `[d${i}]: https://d.example/${i}`).join('\n')}\n[t]: https://t.example\n"A title on its own line"\n${Array.from({ length: 40 }, (_, i) => `[e${i}]: https://e.example/${i}`).join('\n')}\n[o]: https://o.example "open\n[q]: https://q.example"\n${Array.from({ length: 40 }, (_, i) => `[f${i}]: https://f.example/${i}`).join('\n')}\ntext [f1] after them\n[g]: https://g.example\n[multi\nline]: https://m.example\n\nEnd [g] [multi line].\n`],
    ['a long block of definitions, then a line marked does not read as one', `${Array.from({ length: 143 }, (_, i) => `[d${i}]: https://a.example/${i}`).join('\n')}\n[bad]: https://a.example/(x\n[b]: https://b.example/\n\nSee [b] and [d3].\n`],
    ['a long block of definitions with carriage returns inside a line', `${Array.from({ length: 143 }, (_, i) => `[d${i}]: https://a.example/${i}`).join('\n')}\n[bad]: <https://a.example/x\ry>\n[b]: https://b.example/\n\nSee [b] and [d3].\n`],
    ['definitions around one whose address has an extra parenthesis', `${Array.from({ length: 150 }, (_, i) => `[d${i}]: https://a.example/${i}`).join('\n')}\n[bad]: https://a.example/x)\n${Array.from({ length: 150 }, (_, i) => `[e${i}]: https://e.example/${i}`).join('\n')}\n\nSee [e3], [d3] and [bad].\n`],
    ['a label used in many blocks, defined last', `${Array.from({ length: 30 }, (_, i) => `Point ${i} [g] and ${i % 5 ? 'words' : '[h]'}.`).join('\n\n')}\n\n[h]: https://h.example\n\n[g]: https://g.example\n`],
    [
      'full references filled into blocks the sanitiser keeps or changes, with no-break spaces, by links it keeps or changes',
      'A\u00a0no-break [a][k] and [b][t].\n\nA link it changes [q] then [c][k].\n\nA null \0 here [d][k].\n\nMore [e][k] & [f][s].\n\n[q]: https://q.example/?a=\'b\'\n[k]: https://k.example/?a=1&b=2\n[t]: https://t.example "A title"\n[s]: https://s.example/\u00a0x\n',
    ],
  ];

  it.each(DEFINED)('shows %s as the whole-text rendering does, once finished at every step', (_name, text) => {
    const step = text.length > 2000 ? 97 : 1;
    const renderer = new StreamedMarkdown();
    for (let end = step; end < text.length + step; end += step) {
      const prefix = text.slice(0, end);
      renderer.parts(prefix);
      expect(shown(renderer.parts(prefix, true)), JSON.stringify(prefix.slice(-80))).toBe(normal(renderMarkdown(prefix)));
    }
    expect(shown(new StreamedMarkdown().finished(text))).toBe(normal(renderMarkdown(text)));
    // Streamed in chunks of a few sizes, finished only at the end.
    for (const chunk of step > 1 ? [step, 1009] : [7, 13, 60]) {
      const streamed = new StreamedMarkdown();
      for (let end = chunk; end < text.length; end += chunk) streamed.parts(text.slice(0, end));
      expect(shown(streamed.finished(text)), `in chunks of ${chunk}`).toBe(normal(renderMarkdown(text)));
    }
  });

  it('fills a label defined last into the blocks that use it without making their HTML safe again', () => {
    const text = `${Array.from({ length: 300 }, (_, i) => `Point ${i} [a link][g] with **marks** & more.`).join('\n\n')}\n\n`;
    const renderer = new StreamedMarkdown();
    for (let end = 997; end < text.length; end += 997) renderer.parts(text.slice(0, end));
    renderer.parts(text);
    const safe = vi.mocked(safeHtml).mock.calls.length;
    const sanitised = vi.mocked(sanitizeHtml).mock.calls.length;
    const defined = `${text}[g]: https://g.example/?a=1&b=2\n\nEnd.\n`;
    renderer.parts(defined);
    const parts = renderer.finished(defined);
    expect(shown(parts)).toBe(normal(renderMarkdown(defined)));
    expect(parts.flatMap((p) => (p.kind === 'html' ? p.blocks : [])).join('').split('href="https://g.example/?a=1&amp;b=2"').length).toBe(301);
    // What is made safe is the HTML of the block still growing when the
    // definition came, not that of the blocks before it.
    expect(readSince(safeHtml, safe) + readSince(sanitizeHtml, sanitised)).toBeLessThan(1000);
  });

  it('keeps rendering in pieces, and renders again only from the first block that uses a new label', () => {
    const text = `Intro.\n\n${filler(300)}\n\nUses [late] here.\n\n${filler(20)}\n\n`;
    const renderer = new StreamedMarkdown();
    for (let end = 997; end < text.length; end += 997) renderer.parts(text.slice(0, end));
    const before = renderer.parts(text);
    expect(before.length).toBeGreaterThan(5);
    const start = vi.mocked(renderMarkdown).mock.calls.length;
    const defined = `${text}[late]: https://late.example\n\n[unused]: https://unused.example\n\nEnd.`;
    const parts = renderer.parts(defined);
    const used = text.indexOf('Uses [late]');
    const rendered = readSince(renderMarkdown, start);
    expect(rendered).toBeLessThan(defined.length - used + 2 * PART_SIZE);
    expect(parts.slice(0, 3)).toEqual(before.slice(0, 3));
    parts.slice(0, 3).forEach((part, i) => expect(part).toBe(before[i]));
    expect(shown(renderer.finished(defined))).toBe(normal(renderMarkdown(defined)));
  });

  it('shows labels in long lists, tables and quotations in pieces, defined after them, as the whole-text rendering does', () => {
    const text = [
      Array.from({ length: 600 }, (_, i) => `- item ${i} ${i % 7 ? 'plain' : '[g]'}`).join('\n'),
      `| a | b |\n|---|---|\n${Array.from({ length: 1200 }, (_, i) => `| ${i} | ${i % 9 ? 'x' : '[t]'} |`).join('\n')}`,
      Array.from({ length: 600 }, (_, i) => `> - quoted ${i} ${i % 11 ? 'plain' : '[Q]'}`).join('\n'),
      Array.from({ length: 600 }, (_, i) => `${i + 1}. loose ${i} ${i % 13 ? 'plain' : '[g]'}`).join('\n\n'),
      '[g]: https://g.example\n[t]: https://t.example\n\n> [q]: https://q.example\n\nEnd.\n',
    ].join('\n\n');
    const renderer = new StreamedMarkdown();
    for (let end = 997; end < text.length; end += 997) renderer.parts(text.slice(0, end));
    const parts = renderer.finished(text);
    // Each block is kept in pieces, and its pieces that use a label rendered again.
    expect(parts.filter((part) => part.kind === 'split' && part.pieces.length > 0).length).toBe(4);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
    for (const end of [text.indexOf('[t]:'), text.indexOf('> [q]:'), text.indexOf('End')]) {
      const prefix = text.slice(0, end);
      expect(shown(new StreamedMarkdown().finished(prefix))).toBe(normal(renderMarkdown(prefix)));
    }
  });

  it('renders again, for a late definition, only the blocks that use its label, each in its part', () => {
    const uses = new Set([3, 500, 900]);
    const blocks = Array.from({ length: 1000 }, (_, i) =>
      uses.has(i) ? `Block ${i} uses [late] and [Other][o].` : `Filler paragraph ${i} with **marks**, [o] and more.`,
    );
    const text = `[o]: https://o.example\n\n${blocks.join('\n\n')}\n\n`;
    const renderer = new StreamedMarkdown();
    for (let end = 499; end < text.length; end += 499) renderer.parts(text.slice(0, end));
    const before = renderer.parts(text).slice(0, renderer.stable);
    const using = before.filter((part) => JSON.stringify(part).includes('uses [late]'));
    expect(using.length).toBe(uses.size);
    const rendered = (from: number) => readSince(renderMarkdown, from);
    const late = `${text}[late]: https://late.example\n\nEnd`;
    let start = vi.mocked(renderMarkdown).mock.calls.length;
    const parts = renderer.parts(late);
    // The parts that hold a use, each at most about a part's worth of text.
    expect(rendered(start)).toBeLessThan(uses.size * 2 * PART_SIZE);
    before.forEach((part, i) => {
      if (!using.includes(part)) expect(parts[i]).toBe(part);
      else expect([parts[i].key, shown([parts[i]]).includes('<a href="https://late.example"')]).toEqual([part.key, true]);
    });
    // A later definition of the same label, in another case, changes nothing.
    const again = `${late}.\n\n[LATE]: https://again.example\n\nMore [late]`;
    start = vi.mocked(renderMarkdown).mock.calls.length;
    const same = renderer.parts(again);
    expect(rendered(start)).toBeLessThan(again.length - late.length + 100);
    before.forEach((_part, i) => expect(same[i]).toBe(parts[i]));
    expect(shown(renderer.finished(again))).toBe(normal(renderMarkdown(again)));
  });

  it.each([
    ['', '\n\nThe end.'],
    [', its definition in the last block', ''],
  ])('renders again the blocks that wait for a definition, once the answer is finished, a step at a time%s', (_case, end) => {
    const text = `${Array.from({ length: 2000 }, (_, i) => `Point ${i} uses the [g] and words.`).join('\n\n')}\n\n[g]: https://g.example${end}`;
    const renderer = new StreamedMarkdown();
    for (let end = 997; end < text.length; end += 997) renderer.parts(text.slice(0, end));
    const steps: number[] = [];
    const calls = () => vi.mocked(renderMarkdown).mock.calls.length;
    const rendered = (from: number) => readSince(renderMarkdown, from);
    for (let done = false, start = calls(); !done; start = calls()) {
      done = renderer.stepTowards(text);
      steps.push(rendered(start));
    }
    const start = calls();
    const parts = renderer.parts(text, true);
    steps.push(rendered(start));
    expect(Math.max(...steps)).toBeLessThan(RENDER_STEP + 2 * PART_SIZE);
    expect(steps.reduce((a, b) => a + b)).toBeGreaterThan(text.length - 2 * PART_SIZE);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  it('renders again, for each definition that follows the blocks using it, about those blocks alone', () => {
    const lines = Array.from({ length: 2000 }, (_, i) =>
      i % 50 === 49 ? `[n${i}]: https://n.example/${i}` : `Point ${i}: see [the notes][n${i - (i % 50) + 49}] and [the guide][g], ${'some words '.repeat(1 + (i % 3))}.`,
    );
    const text = `${lines.join('\n\n')}\n\n[g]: https://g.example\n\nThe end.`;
    const renderer = new StreamedMarkdown();
    const start = vi.mocked(renderMarkdown).mock.calls.length;
    for (let end = 4997; end < text.length; end += 4997) renderer.parts(text.slice(0, end));
    // Each block once, and once again for its notes' definition; a block
    // rendered with others waiting for other labels would be rendered again
    // with them.
    const rendered = readSince(renderMarkdown, start);
    expect(rendered).toBeLessThan(1.8 * text.length);
    expect(shown(renderer.finished(text))).toBe(normal(renderMarkdown(text)));
  });

  it('renders an answer with many definitions, each after its uses, in work linear in its length', () => {
    const text = Array.from({ length: 600 }, (_, i) => (i % 20 === 19 ? `[n${i}]: https://n.example/${i}` : `Point ${i}: see [the notes][n${i - (i % 20) + 19}] and [the guide][g].`)).join('\n\n') + '\n\n[g]: https://g.example\n';
    // The guide, defined last, is used from the start: all is rendered again once.
    const { parts, read } = streamedCost(text, 499, renderMarkdown);
    expect(read).toBeLessThan(5 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  // A definition that a rewrite takes back at every step, then puts back.
  it.each([
    ['shortcut', '[g]'],
    ['full', '[the guide][g]'],
  ])('looks at the blocks using a label in %s form about once for each time they are rendered when its definition is taken back at every step', (_form, use) => {
    const text = `${Array.from({ length: 2000 }, (_, i) => `Point ${i} see ${use} and words.`).join('\n\n')}\n`;
    // What each block was rendered with is looked up once for each time it is looked at.
    const looked = vi.spyOn(StreamedMarkdown.prototype as unknown as { linkThen: () => unknown }, 'linkThen');
    const renderer = new StreamedMarkdown();
    for (let end = 100; end < text.length; end += 100) {
      const blocks = text.slice(0, text.lastIndexOf('\n\n', end - 1) + 2);
      renderer.parts(`${blocks}[g]: https://g.example\n\nMore`);
      renderer.parts(text.slice(0, end));
    }
    const parts = renderer.finished(text);
    const times = looked.mock.calls.length;
    looked.mockRestore();
    expect(times).toBeLessThan(20 * 2000);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  it('reads a long block of definitions a part at a time', () => {
    const text = `Use [a][d0] and [d2999].\n\n${Array.from({ length: 3000 }, (_, i) => `[d${i}]: https://d.example/${i} "Note ${i}"`).join('\n')}\n\nEnd.\n`;
    const renderer = new StreamedMarkdown();
    const start = vi.mocked(renderMarkdown).mock.calls.length;
    for (let end = 997; end < text.length; end += 997) renderer.parts(text.slice(0, end));
    const parts = renderer.finished(text);
    const calls = vi.mocked(renderMarkdown).mock.calls.slice(start);
    expect(Math.max(...calls.map(([source]) => source.length))).toBeLessThan(2 * PART_SIZE + 1000);
    // Each part's worth is rendered as it grows (at most a part at each step) and once finished.
    expect(calls.reduce((n, [source]) => n + source.length, 0)).toBeLessThan(4 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  it('renders blocks using labels defined after them once, whatever the definitions, without showing a stand-in address', () => {
    const lines = Array.from({ length: 3000 }, (_, i) =>
      i % 50 === 49 ? `[n${i}]: https://n.example/${i}` : `Point ${i}: see [the notes][n${i - (i % 50) + 49}] and [the guide][g], ${'some words '.repeat(1 + (i % 3))}.`,
    );
    const text = `${lines.join('\n')}\n[g]: https://g.example\nThe end.`.replaceAll('\n', '\n\n');
    const calls = [vi.mocked(renderMarkdown).mock.calls, vi.mocked(markdownHtml).mock.calls];
    const starts = calls.map((list) => list.length);
    const renderer = new StreamedMarkdown();
    for (let end = 4997; end < text.length; end += 4997) {
      expect(JSON.stringify(renderer.parts(text.slice(0, end)))).not.toContain('nimbrel-label');
    }
    const parts = renderer.finished(text);
    // All that marked rendered, through either function.
    const rendered = calls.reduce((n, list, i) => n + list.slice(starts[i]).reduce((m, [source]) => m + source.length, 0), 0);
    expect(rendered).toBeLessThan(1.2 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });

  it('renders an answer whose definitions arrive one by one for labels used at its start in work linear in its length', () => {
    const labels = Array.from({ length: 120 }, (_, i) => `[l${i}]`);
    const text = `Uses ${labels.join(' ')}.\n\n${labels.map((label, i) => `${filler(12)}\n\n${label}: https://l.example/${i}\n\n`).join('')}Last.\n`;
    const renderer = new StreamedMarkdown();
    const start = vi.mocked(renderMarkdown).mock.calls.length;
    for (let end = 499; end < text.length; end += 499) renderer.parts(text.slice(0, end));
    const parts = renderer.finished(text);
    // Each definition would have all from the first paragraph rendered again.
    const rendered = readSince(renderMarkdown, start);
    expect(rendered).toBeLessThan(6 * text.length);
    expect(shown(parts)).toBe(normal(renderMarkdown(text)));
  });
});
