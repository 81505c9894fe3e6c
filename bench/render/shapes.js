// The answers of every shape that the render benchmarks stream, and the
// driver that streams one inside the page; shared by render_bench.ts
// (Chromium) and webkit_bench.py (WebKitGTK). A classic script: it only sets
// globalThis.__benchShapes.
(() => {
  const MARKER = 'end-of-answer-5f3c';
  const SIZE = 1 << 20;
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
      ['Here is the generated module:', '', '```ts',
        ...fill((i) => `export const value${String(i).padStart(5, '0')} = compute(${i}, 'abcdefghij');`),
        '```', '', `It exports one value per line. ${MARKER}`].join('\n'),
    'many paragraphs': () =>
      [...fill((i) => (i % 8 === 0 ? `## Section ${i}\n` : `Point ${i}: ${words(i)}, which matters.\n`)), `The end. ${MARKER}`].join('\n'),
    'one long paragraph': () =>
      [...fill((i) => `Line ${i} of the paragraph: ${words(i)}, and so on.`), `The end. ${MARKER}`].join('\n'),
    'one long list': () => [...fill((i) => `- item ${i}: ${words(i)}`), `- ${MARKER}`].join('\n'),
    'one long table': () =>
      ['| n | what | more |', '|---:|:---|---|', ...fill((i) => `| ${i} | ${words(i)} | plain text ${i} |`), `| end | x | ${MARKER} |`].join('\n'),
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
      return [...parts, `Done. ${MARKER}`].join('\n');
    },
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
  /**
   * The text of the element that holds the streamed answer's last text (not
   * only white space): where the answer's end shows. Only that element is
   * read: reading the whole answer's text would itself keep the page busy.
   * (Its last element is no such place: a long paragraph's last line
   * follows a line break element.)
   */
  const lastText = () => {
    const answer = document.querySelector('[data-streamed]')?.firstElementChild;
    if (!answer) return '';
    let node = deepestLast(answer);
    while (node !== answer && !(node.nodeType === Node.TEXT_NODE && node.data.trim())) {
      node = node.previousSibling ? deepestLast(node.previousSibling) : node.parentNode;
    }
    return node === answer ? '' : node.parentNode.textContent;
  };

  /**
   * Streams the answer of `shape` in 200 chunks `gap` ms apart (sent by a
   * worker, whose timers do not wait for the page) through `emit`. A worker
   * also posts a message every 50 ms; the longest a message waited for the
   * page is the page's answer time to a call. Then sends "ai-done" and calls
   * `done` with the time the chunks took to arrive, the time until the
   * answer's end showed, that longest wait, and the time from "ai-done" to the
   * second frame after it (the finished answer drawn), in ms.
   */
  const stream = (shape, emit, gap, done) => {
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
    worker.onmessage = (e) => {
      const now = Date.now();
      if (e.data[0] === 'ping') {
        wait = Math.max(wait, now - e.data[1]);
        return;
      }
      const [, i, at] = e.data;
      if (i === 0) first = at;
      emit('ai-chunk', chunks[i]);
      if (i === chunks.length - 1) last = at;
    };
    const tick = () => {
      if (last && lastText().includes(MARKER)) {
        const shown = Date.now();
        worker.postMessage('stop');
        worker.terminate();
        // The frame after the finished answer is drawn shows how long that took.
        emit('ai-done', null);
        requestAnimationFrame(() =>
          requestAnimationFrame(() => done({ shape, arrive: last - first, shown: shown - first, wait, finished: Date.now() - shown })),
        );
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    worker.postMessage([chunks.length, gap]);
  };

  globalThis.__benchShapes = { names: Object.keys(shapes), stream, MARKER, lastText };
})();
