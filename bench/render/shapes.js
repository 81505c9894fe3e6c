// The answers of every shape that the render benchmarks stream, and the
// driver that streams one inside the page; shared by render_bench.ts
// (Chromium) and webkit_bench.py (WebKitGTK). A classic script: it only sets
// globalThis.__benchShapes.
(() => {
  const MARKER = 'end-of-answer-5f3c';
  // The first words of every answer: the finished answer must start with them.
  const START = 'Start-of-answer-7a1b';
  let SIZE = 1 << 20;
  /** Lines made by `make` until they hold about SIZE characters. */
  const fill = (make) => {
    const out = [];
    for (let i = 0, n = 0; n < SIZE; i += 1) {
      const line = make(i);
      out.push(line);
      n += line.length + 1;
    }
    return out;
  };
  const words = (i) => `the value ${i} with **bold words** and \`code_${i % 89}\` in it`;
  const shapes = {
    'one code block': () =>
      [`${START}: here is the generated module:`, '', '```ts',
        ...fill((i) => `export const value${String(i).padStart(5, '0')} = compute(${i}, 'abcdefghij');`),
        '```', '', `It exports one value per line. ${MARKER}`].join('\n'),
    'many paragraphs': () =>
      [`${START}.\n`, ...fill((i) => (i % 8 === 0 ? `## Section ${i}\n` : `Point ${i}: ${words(i)}, which matters.\n`)), `The end. ${MARKER}`].join('\n'),
    'one long paragraph': () =>
      [`${START} and the paragraph:`, ...fill((i) => `Line ${i} of the paragraph: ${words(i)}, and so on.`), `The end. ${MARKER}`].join('\n'),
    'one long list': () => [`- ${START}`, ...fill((i) => `- item ${i}: ${words(i)}`), `- ${MARKER}`].join('\n'),
    'one long table': () =>
      [`| n | ${START} | more |`, '|---:|:---|---|', ...fill((i) => `| ${i} | ${words(i)} | plain text ${i} |`), `| end | x | ${MARKER} |`].join('\n'),
    'a mix': () => {
      const section = (k) =>
        [`## Part ${k}`, '', `This part explains ${words(k)}.`, 'It has a second line.', '',
          ...Array.from({ length: 5 }, (_, i) => `- step ${i}: ${words(i)}`), '',
          '| key | value |', '|---|---|', ...Array.from({ length: 5 }, (_, i) => `| k${i} | ${words(i)} |`), '',
          '```py', ...Array.from({ length: 8 }, (_, i) => `total += weigh(item_${i}, ${k})`), '```', ''].join('\n');
      const parts = [];
      for (let k = 0, n = 0; n < SIZE; k += 1) {
        parts.push(section(k));
        n += parts[k].length + 1;
      }
      return [`${START}.\n`, ...parts, `Done. ${MARKER}`].join('\n');
    },
    // Blocks that cannot be cut where they may still change.
    'one loose list': () => [`- ${START}`, '', ...fill((i) => `- item ${i}: ${words(i)}\n`), `- ${MARKER}`].join('\n'),
    'one long quotation': () => [`> ${START}`, ...fill((i) => `> line ${i} of the quotation: ${words(i)}`), `> ${MARKER}`].join('\n'),
    'nested lists': () =>
      [`- ${START}`, ...fill((i) => (i % 4 === 0 ? `- item ${i}: ${words(i)}` : `${'  '.repeat(i % 4)}- inner ${i}: ${words(i)}`)), `- ${MARKER}`].join('\n'),
    // Streamed with clean answers on (every shape named "clean ..."): a
    // lead-in that the cleaning drops, and closing offers that end the answer
    // for a while (dropped, then kept again once more text follows them).
    'clean answer': () =>
      ['Sure, here is the answer you asked for:', '', `${START}.`, '',
        ...fill((i) => (i % 40 === 39 ? 'Would you like another example?\n' : i % 8 === 0 ? `## Section ${i}\n` : `Point ${i}: ${words(i)}, which matters.\n`)),
        `The end. ${MARKER}`].join('\n'),
    // Links to reference definitions, each defined only after the text that
    // uses it.
    'reference definitions': () =>
      [`${START}, with [the guide][g].\n`,
        ...fill((i) => (i % 50 === 49 ? `[n${i}]: https://example.com/notes/${i}\n` : `Point ${i}: see [the notes][n${i - (i % 50) + 49}] and [the guide][g], ${words(i)}.\n`)),
        '[g]: https://example.com/guide\n', `The end. ${MARKER}`].join('\n'),
    // One long block of definitions, after a paragraph that uses the first and the last.
    'many definitions': () => {
      const defs = fill((i) => `[d${i}]: https://example.com/notes/${i} "Note ${i}"`);
      return [`${START}, see [the first][d0] and [the last][d${defs.length - 1}].`, '', ...defs, '', `The end. ${MARKER}`].join('\n');
    },
    // Each use of a label followed by its definition.
    'a definition after each use': () =>
      [`${START}.\n`, ...fill((i) => `Point ${i}: see [the note][n${i}], ${words(i)}.\n\n[n${i}]: https://example.com/notes/${i}\n`), `The end. ${MARKER}`].join('\n'),
    // One list item whose text goes on over many lines, each indented under the item.
    'one long list item': () => [`- ${START}:`, ...fill((i) => `  line ${i} of the item: ${words(i)}`), `  ${MARKER}`].join('\n'),
    // Lines of about 20 KB in blocks of every kind, each line a block of its own.
    'long lines': () => {
      const line = (i) => Array.from({ length: 400 }, (_, k) => words(i * 400 + k)).join(', ');
      const kinds = [
        (i) => line(i),
        (i) => `## ${line(i)}`,
        (i) => `- ${line(i)}`,
        (i) => `> ${line(i)}`,
        (i) => `| n | text |\n|---|---|\n| ${i} | ${line(i)} |`,
        (i) => `\`\`\`\n${line(i)}\n\`\`\``,
      ];
      return [`${START}.\n`, ...fill((i) => `${kinds[i % kinds.length](i)}\n`), `The end. ${MARKER}`].join('\n');
    },
    // Blocks of one line with no empty line between them.
    'headings one per line': () => [`# ${START}`, ...fill((i) => `${'#'.repeat(1 + (i % 6))} heading ${i}: ${words(i)}`), `# ${MARKER}`].join('\n'),
    'lines between rules': () => [`${START}.`, ...fill((i) => (i % 2 ? '***' : `Line ${i}: ${words(i)}`)), `The end. ${MARKER}`].join('\n'),
    // One paragraph whose emphasis marks never close (C pointers in prose).
    'marks that never close': () =>
      [`${START}:`, ...fill((i) => `Set *p${i} to *q and pass **argv, then x*y for ${i}.`), `The end. ${MARKER}`].join('\n'),
    'random mix 1': () => randomMix(1),
    'random mix 2': () => randomMix(2),
  };

  // Text in many scripts, for the random answers.
  const SCRIPTS = [
    'the quick brown fox jumps over the lazy dog',
    'съешь же ещё этих мягких французских булок',
    'ξεσκεπάζω την ψυχοφθόρα βδελυγμία',
    '我能吞下玻璃而不伤身体这是一个测试句子',
    'نص عربي قصير للتجربة في العرض',
    'यह एक छोटा परीक्षण वाक्य है',
    'すべての人間は生まれながらにして自由',
    'emoji 🙂 🚀 ✨ and more 👍🏽 text',
  ];
  /** An answer of about SIZE characters of every kind of block, drawn at random (seeded). */
  const randomMix = (seed) => {
    let state = seed * 2654435761 >>> 0;
    const rand = (n) => {
      state = (state * 1664525 + 1013904223) >>> 0;
      return state % n;
    };
    const text = () => {
      const t = SCRIPTS[rand(SCRIPTS.length)];
      const marks = [(x) => x, (x) => `**${x}**`, (x) => `*${x}*`, (x) => `\`${x}\``, (x) => `[${x}](https://example.com/${rand(99)})`, (x) => `~~${x}~~`];
      return t.split(' ').map((w) => (rand(6) === 0 ? marks[rand(marks.length)](w) : w)).join(' ');
    };
    // Most blocks short, some long: long blocks of every kind stream in too.
    const count = () => (rand(8) === 0 ? 40 + rand(400) : 1 + rand(6));
    const lines = (n, f) => Array.from({ length: n }, (_, i) => f(i));
    const kinds = [
      () => `${'#'.repeat(1 + rand(3))} ${text()}`,
      () => `${text()}\n${'='.repeat(5)}`,
      () => lines(count(), () => text()).join('\n'),
      () => lines(count(), (i) => `- ${text()} ${i}`).join('\n'),
      () => lines(count(), (i) => `- ${text()} ${i}`).join('\n\n'),
      () => lines(count(), (i) => `${i + 1}. ${text()}`).join('\n'),
      () => lines(count(), (i) => `${i + 1}) ${text()}\n\n   ${text()}`).join('\n\n'),
      () => lines(count(), (i) => `${'  '.repeat(i % 3)}- ${text()}`).join('\n'),
      () => lines(count(), (i) => `- [${i % 2 ? 'x' : ' '}] ${text()}`).join('\n'),
      () => lines(count(), () => `> ${text()}`).join('\n'),
      () => lines(count(), (i) => `${'>'.repeat(1 + (i % 3))} ${text()}`).join('\n'),
      () => ['| a | b | c |', '|---|:-:|--:|', ...lines(count(), () => `| ${text()} | ${rand(999)} | ${text()} |`)].join('\n'),
      () => ['```' + ['js', 'py', ''][rand(3)], ...lines(count(), (i) => `let v${i} = "${text()}";`), '```'].join('\n'),
      () => lines(count(), (i) => `    indented code ${i} ${text()}`).join('\n'),
      () => ['```draft', ...lines(count(), () => text()), '```'].join('\n'),
      () => ['---', '***', '___'][rand(3)],
      () => `<div>${text()}</div> & <b>raw</b>`,
    ];
    const out = [`${START}.`];
    for (let n = 0; n < SIZE; ) {
      const block = kinds[rand(kinds.length)]();
      out.push(block);
      n += block.length + 2;
    }
    return [...out, `Done. ${MARKER}`].join('\n\n');
  };

  /** Splits a text into `n` chunks of (almost) equal length. */
  const chunksOf = (text, n) => {
    const size = Math.ceil(text.length / n);
    const out = [];
    for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
    return out;
  };

  const deepestLast = (node) => {
    while (node.lastChild) node = node.lastChild;
    return node;
  };
  const turns = () => document.querySelectorAll('[class*="assistantTurn"]');
  // The last assistant turn, looked up again only once it has left the page:
  // looking it up at every frame (a selector over the whole page) would add
  // the driver's own time, growing with the answer, to what is measured.
  let turn = null;
  const lastTurn = () => {
    if (!turn?.isConnected) turn = [...turns()].at(-1) ?? null;
    return turn;
  };
  /**
   * The text of the element that holds the last answer's last text (not only
   * white space): where the answer's end shows. Only that element is read:
   * reading the whole answer's text would itself keep the page busy. (Its
   * last element is no such place: a long paragraph's last line follows a
   * line break element.)
   */
  const lastText = () => {
    const answer = lastTurn()?.firstElementChild;
    if (!answer) return '';
    let node = deepestLast(answer);
    while (node !== answer && !(node.nodeType === Node.TEXT_NODE && node.data.trim())) {
      node = node.previousSibling ? deepestLast(node.previousSibling) : node.parentNode;
    }
    return node === answer ? '' : node.parentNode.textContent;
  };
  /** What is wrong with the answer shown, once finished; '' when nothing is. */
  const checkAnswer = () => {
    const all = turns();
    if (all.length !== 1) return `${all.length} assistant turns`;
    const text = all[0].textContent.trim();
    // Its first words come first (after a table's first header cell at most).
    if (!text.slice(0, 40).includes(START)) return `the answer starts with ${JSON.stringify(text.slice(0, 60))}`;
    if (!text.includes(MARKER)) return 'the answer lacks its end';
    return '';
  };

  /**
   * Streams the answer of `shape` (about `size` characters) in 200 chunks
   * `gap` ms apart (sent by a worker, whose timers do not wait for the page)
   * through `emit`, and "ai-done" right after the last, as the program does.
   * A worker also posts a message every 50 ms; the longest a message waited
   * for the page is the page's answer time to a call. Calls `done` with the
   * time the chunks took to arrive, the time until the answer's end showed,
   * that longest wait, the time from "ai-done" to the second frame after the
   * finished answer's end showed (the finished answer drawn), in ms, and what
   * is wrong with the answer shown ('' for nothing). `mark` is called when the
   * first chunk is sent and when the finished answer is drawn.
   */
  const stream = (shape, emit, gap, done, size = 1 << 20, mark = () => {}) => {
    SIZE = size;
    turn = null;
    const chunks = chunksOf(shapes[shape](), 200);
    const worker = new Worker(URL.createObjectURL(new Blob([`
      let pinger = 0;
      onmessage = (e) => {
        if (e.data === 'stop') { clearInterval(pinger); return; }
        const [n, gap] = e.data; const start = Date.now(); let i = 0;
        pinger = setInterval(() => postMessage(['ping', Date.now()]), 50);
        const next = () => { postMessage(['chunk', i, Date.now()]); i += 1; if (i < n) setTimeout(next, Math.max(0, start + i * gap - Date.now())); };
        next();
      };`], { type: 'text/javascript' })));
    let first = 0;
    let last = 0;
    let wait = 0;
    let shown = 0;
    worker.onmessage = (e) => {
      const now = Date.now();
      if (e.data[0] === 'ping') {
        wait = Math.max(wait, now - e.data[1]);
        return;
      }
      const [, i, at] = e.data;
      if (i === 0) {
        first = at;
        mark();
      }
      emit('ai-chunk', chunks[i]);
      if (i === chunks.length - 1) {
        last = at;
        emit('ai-done', null);
      }
    };
    const tick = () => {
      if (last && !shown && lastText().includes(MARKER)) shown = Date.now();
      // The turn stops being the streamed one once the answer is finished.
      const answerTurn = last ? lastTurn() : null;
      const finished = answerTurn && !answerTurn.hasAttribute('data-streamed') && lastText().includes(MARKER);
      if (finished) {
        shown ||= Date.now();
        // The frame after the finished answer is drawn shows how long that took.
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const drawn = Date.now();
            mark();
            worker.postMessage('stop');
            worker.terminate();
            done({ shape, size, arrive: last - first, shown: shown - first, wait, finished: drawn - last, drawn: drawn - first, wrong: checkAnswer() });
          }),
        );
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    worker.postMessage([chunks.length, gap]);
  };

  /** The answer of `shape`, about `size` characters. */
  const answer = (shape, size) => {
    SIZE = size;
    return shapes[shape]();
  };

  globalThis.__benchShapes = { names: Object.keys(shapes), stream, answer, MARKER, lastText, checkAnswer };
})();
