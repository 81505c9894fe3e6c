// Renders an answer that grows chunk by chunk in blocks: a finished block is
// rendered once and kept, and only the block still growing is rendered again,
// so the work per update stays bounded however long the answer gets. The
// blocks are cut only where rendering them apart gives what rendering the
// whole text gives (`renderMarkdown`).
import { DRAFT_OPEN, FENCE_CLOSE } from './clean';
import { escapeHtml, renderMarkdown } from './markdown';

export type StreamPart =
  /**
   * Sanitised HTML of one or more finished blocks, a string each, or of the
   * growing block. A newer group of finished blocks only adds to the list.
   * `more` is plain text that follows the growing block's last paragraph
   * within it: text added since the block was rendered that cannot change how
   * any of it reads. It is shown as text, never as HTML.
   */
  | { kind: 'html'; key: string; blocks: string[]; more?: string }
  /**
   * A fenced code block at the left margin: its lines in pieces (each without
   * the line break that ends it), then the rest.
   */
  | { kind: 'code'; key: string; pieces: string[]; rest: string };

/** About this many characters of finished HTML or code go into one part. */
export const PART_SIZE = 4 * 1024;

const BLANK = /^[ \t]*$/;
const INDENTED = /^[ \t]/;
const STARTS_PARAGRAPH = /^[A-Za-z]/;
const LIST_ITEM = /^ {0,3}(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)/;
const FENCE = /^( {0,3})(?:(`{3,})[^`]*|(~{3,}).*)$/;
// A link reference definition applies to the whole text: render it whole.
const REFERENCE = /^ {0,3}\[[^\]\n]+\]:/;
// HTML blocks that run over blank lines until their closing text.
const HTML_BLOCKS: [RegExp, string][] = [
  [/^ {0,3}<script(?:[\s>]|$)/i, '</script>'],
  [/^ {0,3}<pre(?:[\s>]|$)/i, '</pre>'],
  [/^ {0,3}<style(?:[\s>]|$)/i, '</style>'],
  [/^ {0,3}<textarea(?:[\s>]|$)/i, '</textarea>'],
  [/^ {0,3}<!--/, '-->'],
  [/^ {0,3}<\?/, '?>'],
  [/^ {0,3}<![A-Za-z]/, '>'],
  [/^ {0,3}<!\[CDATA\[/, ']]>'],
];

// Text added to a paragraph that it only lengthens: no character that can
// open, close or escape a construct, end the line, or start an entity.
const PLAIN_MORE = /^[A-Za-z0-9 ,.;:'"!?-]*$/;
// The last line of a growing block when it starts with a letter (nothing
// added can then make it a heading, list item or other block), and its last
// word, whose reading the added text may change.
const LAST_LINE = /(?:^|\n)([A-Za-z][^\n]*)$/;
const LAST_WORD = /[^ ]*$/;
const PLAIN_WORD = /^[A-Za-z0-9,.;:'"!?-]*$/;
// Added letters may turn a word starting so into a link.
const WWW = /www\./i;

/**
 * Whether the growing block `base`, rendered as `html`, followed by `more`
 * renders as `html` with `more` added at the end of its last paragraph. The
 * HTML ending in a paragraph means the last line is in it (not in a list, a
 * quotation, a table or raw HTML).
 */
function onlyLengthens(base: string, html: string, more: string): boolean {
  if (!PLAIN_MORE.test(more) || !html.endsWith('</p>\n')) return false;
  const last = LAST_LINE.exec(base);
  if (!last) return false;
  const word = LAST_WORD.exec(last[1])![0];
  return PLAIN_WORD.test(word) && !WWW.test(word + more);
}

/**
 * Whether a growing block is so far one line of plain text that starts with
 * a letter: a paragraph holding just that text, whatever else it is still
 * to become.
 */
function plainParagraph(source: string): boolean {
  return STARTS_PARAGRAPH.test(source) && PLAIN_MORE.test(source) && !WWW.test(source);
}

/** A paragraph's HTML, for a plain paragraph shown as text. */
const EMPTY_PARAGRAPH = '<p></p>\n';
const PARAGRAPH_END = '</p>\n';
// Line breaks after a paragraph only end it.
const ONLY_BREAKS = /^\n*$/;
const TRAILING_BREAKS = /\n+$/;

type Closer = (line: string) => boolean;

function fenceCloser(marker: string): Closer {
  const close = new RegExp(`^ {0,3}${marker[0] === '`' ? '`' : '~'}{${marker.length},}[ \\t]*$`);
  return (line) => close.test(line);
}

/**
 * What closes a construct that the line opens and that may hold blank lines;
 * null for none. Indented constructs in a list end with their list item,
 * which the cutting rule finds by itself.
 */
function innerCloser(line: string, inList: boolean): Closer | null {
  if (DRAFT_OPEN.test(line)) return (l) => FENCE_CLOSE.test(l);
  if (inList && INDENTED.test(line)) return null;
  const fence = FENCE.exec(line);
  if (fence) return fenceCloser(fence[2] ?? fence[3]);
  for (const [open, end] of HTML_BLOCKS) {
    if (open.test(line)) return line.slice(line.indexOf('<') + 2).includes(end) ? null : (l) => l.includes(end);
  }
  return null;
}

interface OpenCode {
  key: string;
  closes: Closer;
  pieces: string[];
  /** Start of the code text not yet in a piece. */
  from: number;
  /** Start of the first line not yet looked at. */
  scan: number;
}

/** One renderer per streamed answer; `parts` is called with each newer text. */
export class StreamedMarkdown {
  private source = '';
  private result: StreamPart[] = [];
  private sealed: StreamPart[] = [];
  private group: (StreamPart & { kind: 'html' }) | null = null;
  /** Characters of HTML in the group. */
  private groupSize = 0;
  private pos = 0;
  private code: OpenCode | null = null;
  private whole = false;
  private keys = 0;
  private generation = 0;
  /**
   * The growing block as last shown: where it starts, the text rendered, its
   * HTML, and the plain text shown after it.
   */
  private tailFrom = -1;
  private tailBase = '';
  private tailBlocks: string[] = [];
  private tailMore = '';

  parts(text: string): StreamPart[] {
    if (text === this.source && this.result.length > 0) return this.result;
    if (!text.startsWith(this.source)) this.reset();
    this.source = text;
    if (!this.whole) this.advance(text);
    if (this.whole) {
      this.result = text ? [{ kind: 'html', key: `${this.generation}-whole`, blocks: [renderMarkdown(text)] }] : [];
      return this.result;
    }
    const out = [...this.sealed];
    if (this.group) out.push(this.group);
    if (this.code) {
      // Shown as the whole-text rendering shows an unclosed block: without its
      // last line break, and without a closing line that lacks its own.
      let rest = text.slice(this.code.from);
      const lastBreak = rest.lastIndexOf('\n');
      const partial = rest.slice(lastBreak + 1);
      if (partial && this.code.closes(partial)) rest = rest.slice(0, Math.max(0, lastBreak));
      else if (rest.endsWith('\n')) rest = rest.slice(0, -1);
      out.push({ kind: 'code', key: this.code.key, pieces: this.code.pieces, rest });
    } else if (this.pos < text.length) {
      out.push(this.tail(text.slice(this.pos)));
    }
    this.result = out;
    return out;
  }

  /**
   * The growing block, rendered again unless it is still one line of plain
   * text or the new text only lengthens its last paragraph.
   */
  private tail(source: string): StreamPart {
    const key = `${this.generation}-tail-${this.keys}`;
    const same = this.tailFrom === this.pos;
    if (plainParagraph(source)) {
      if (!same || this.tailBase !== '') this.tailBlocks = [EMPTY_PARAGRAPH];
      this.show('', this.tailBlocks, source);
      return { kind: 'html', key, blocks: this.tailBlocks, more: source };
    }
    if (same && this.tailBase !== '' && source.startsWith(this.tailBase)) {
      const more = source.slice(this.tailBase.length);
      if (onlyLengthens(this.tailBase, this.tailBlocks[0], more)) {
        this.tailMore = more;
        return { kind: 'html', key, blocks: this.tailBlocks, more };
      }
    }
    this.show(source, [renderMarkdown(source)], '');
    return { kind: 'html', key, blocks: this.tailBlocks };
  }

  private show(base: string, blocks: string[], more: string) {
    this.tailFrom = this.pos;
    this.tailBase = base;
    this.tailBlocks = blocks;
    this.tailMore = more;
  }

  /**
   * The HTML of the finished block `source` without rendering it, when it is
   * a paragraph that is one line of plain text, or the growing block last
   * shown with only plain text that lengthens its last paragraph, or line
   * breaks, added; else null.
   */
  private shownHtml(source: string): string | null {
    const body = source.replace(TRAILING_BREAKS, '');
    if (plainParagraph(body)) return `<p>${escapeHtml(body)}${PARAGRAPH_END}`;
    if (this.tailFrom !== this.pos) return null;
    const html = this.tailBlocks[0];
    const shown = this.tailBase + this.tailMore;
    if (source.startsWith(shown) && ONLY_BREAKS.test(source.slice(shown.length)) && html.endsWith(PARAGRAPH_END)) {
      return this.lengthened(html, this.tailMore);
    }
    if (this.tailBase === '' || !body.startsWith(this.tailBase)) return null;
    const more = body.slice(this.tailBase.length);
    return onlyLengthens(this.tailBase, html, more) ? this.lengthened(html, more) : null;
  }

  /** `html`, which ends in a paragraph, with plain text added to that paragraph. */
  private lengthened(html: string, more: string): string {
    return more ? html.slice(0, -PARAGRAPH_END.length) + escapeHtml(more) + PARAGRAPH_END : html;
  }

  private reset() {
    this.tailFrom = -1;
    this.generation += 1;
    this.source = '';
    this.result = [];
    this.sealed = [];
    this.group = null;
    this.groupSize = 0;
    this.pos = 0;
    this.code = null;
    this.whole = false;
  }

  private key(): string {
    this.keys += 1;
    return `${this.generation}-${this.keys}`;
  }

  private advance(text: string) {
    while (this.code ? this.advanceCode(text) : this.advanceBlock(text)) {
      if (this.whole) return;
    }
  }

  private finishHtml(source: string) {
    const html = this.shownHtml(source) ?? renderMarkdown(source);
    this.group = { kind: 'html', key: this.group?.key ?? this.key(), blocks: [...(this.group?.blocks ?? []), html] };
    this.groupSize += html.length;
    if (this.groupSize >= PART_SIZE) this.sealGroup();
  }

  private sealGroup() {
    if (!this.group) return;
    this.sealed.push(this.group);
    this.group = null;
    this.groupSize = 0;
  }

  /** Looks for the end of the block at `pos`; true when a block was finished or a code block opened. */
  private advanceBlock(text: string): boolean {
    let at = this.pos;
    let inner: Closer | null = null;
    let content = false;
    let blankAfterContent = false;
    let inList = false;
    for (;;) {
      const nl = text.indexOf('\n', at);
      if (nl < 0) {
        const partial = text.slice(at);
        if (!inner && REFERENCE.test(partial)) this.whole = true;
        // A line still arriving that starts with a letter after an empty
        // line starts a new block whatever follows: the block before it is
        // finished, and only the new one grows.
        else if (!inner && blankAfterContent && STARTS_PARAGRAPH.test(partial)) {
          this.finishHtml(text.slice(this.pos, at));
          this.pos = at;
          return true;
        }
        return false;
      }
      const line = text.slice(at, nl);
      if (inner) {
        if (inner(line)) inner = null;
        at = nl + 1;
        continue;
      }
      if (BLANK.test(line)) {
        blankAfterContent = content;
        at = nl + 1;
        continue;
      }
      // A line at the margin after an empty line starts a new block, unless
      // it carries on a list.
      if (blankAfterContent && !INDENTED.test(line) && !LIST_ITEM.test(line)) {
        this.finishHtml(text.slice(this.pos, at));
        this.pos = at;
        return true;
      }
      blankAfterContent = false;
      if (REFERENCE.test(line)) {
        this.whole = true;
        return false;
      }
      const fence = DRAFT_OPEN.test(line) ? null : FENCE.exec(line);
      if (fence && fence[1] === '') {
        // A code block at the margin stands alone: finish what came before it.
        if (at > this.pos) {
          this.finishHtml(text.slice(this.pos, at));
          this.pos = at;
          return true;
        }
        this.sealGroup();
        this.code = { key: this.key(), closes: fenceCloser(fence[2] ?? fence[3]), pieces: [], from: nl + 1, scan: nl + 1 };
        this.pos = nl + 1;
        return true;
      }
      inList ||= LIST_ITEM.test(line);
      inner = innerCloser(line, inList);
      content = true;
      at = nl + 1;
    }
  }

  /** Takes in the open code block's new lines; true when it closed. */
  private advanceCode(text: string): boolean {
    const code = this.code!;
    for (;;) {
      const nl = text.indexOf('\n', code.scan);
      const line = text.slice(code.scan, nl < 0 ? text.length : nl);
      if (nl < 0) {
        if (DRAFT_OPEN.test(line)) this.whole = true;
        return false;
      }
      // The whole-text rendering turns such a line into a quotation even here.
      if (DRAFT_OPEN.test(line)) {
        this.whole = true;
        return false;
      }
      if (code.closes(line)) {
        const rest = text.slice(code.from, Math.max(code.from, code.scan - 1));
        this.sealed.push({ kind: 'code', key: code.key, pieces: code.pieces, rest });
        this.code = null;
        this.pos = nl + 1;
        return true;
      }
      // A piece ends before a line known to hold code, after a line that is
      // not empty (each piece is drawn as a box of its own, and a box drops
      // an empty last line).
      if (code.scan - code.from >= PART_SIZE && text[code.scan - 2] !== '\n') {
        code.pieces = [...code.pieces, text.slice(code.from, code.scan - 1)];
        code.from = code.scan;
      }
      code.scan = nl + 1;
    }
  }
}
