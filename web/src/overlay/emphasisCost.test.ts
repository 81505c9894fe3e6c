import { describe, expect, it, vi } from 'vitest';
import { renderMarkdown } from './markdown';
import { StreamedMarkdown, type StreamPart } from './streamMarkdown';

/** The calls to RegExp.prototype.exec while `text` streams in steps of 1,000 characters and finishes, and the finished HTML. */
function execCalls(text: string): { calls: number; html: string } {
  let calls = 0;
  const exec = RegExp.prototype.exec;
  const spy = vi.spyOn(RegExp.prototype, 'exec').mockImplementation(function (this: RegExp, source: string) {
    calls += 1;
    return exec.call(this, source);
  });
  const renderer = new StreamedMarkdown();
  let parts: StreamPart[];
  try {
    for (let end = 1000; end < text.length; end += 1000) renderer.parts(text.slice(0, end));
    parts = renderer.finished(text);
  } finally {
    spy.mockRestore();
  }
  return { calls, html: parts.map((p) => (p.kind === 'html' ? p.blocks.join('') : '')).join('') };
}

describe('a paragraph whose emphasis marks never close', () => {
  // Lines of a paragraph that cannot be cut (a mark left open), each with
  // marks that open emphasis and one that could close it.
  it.each([
    ['pointers in prose', (i: number) => `Set *p${i} to *q and pass **argv, then x*y for ${i}.`],
    ['underscores', (i: number) => `_c __d ${i} g_ and more words here`],
  ])('%s: work linear in its length', (_name, line) => {
    const text = (n: number) => Array.from({ length: n }, (_, i) => line(i)).join('\n');
    const small = execCalls(text(100));
    const large = execCalls(text(400));
    expect(large.html).toBe(renderMarkdown(text(400)));
    // Four times the text: about four times the work, not sixteen.
    expect(large.calls).toBeLessThan(6 * small.calls);
  });
});
