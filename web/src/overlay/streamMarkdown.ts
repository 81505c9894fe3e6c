// Renders an answer that grows chunk by chunk in blocks: a finished block is
// rendered once and kept, and only the block still growing is rendered again,
// so the work per update stays bounded however long the answer gets. The
// blocks are cut only where rendering them apart gives what rendering the
// whole text gives (`renderMarkdown`).
import { DRAFT_OPEN, FENCE_CLOSE } from './clean';
import {
  type Definitions,
  asWritten,
  definitionsOf,
  endsInHtml,
  escapeHtml,
  keptHtml,
  keptLinkStart,
  labelKey,
  lastBlock,
  linkStart,
  listLoose,
  markdownHtml,
  renderMarkdown,
  safeHtml,
  sanitizeHtml,
  wholeDefinition,
} from './markdown';

export type StreamPart =
  /**
   * Sanitised HTML of one or more finished blocks, a string each, or of the
   * growing block. A newer group of finished blocks only adds to the list.
   * `more` is plain text that follows the growing block's last paragraph
   * within it: text added since the block was rendered that cannot change how
   * any of it reads. It is shown as text, never as HTML.
   * `after` is plain text shown after the blocks: text of a long growing
   * block that arrived since the block was last rendered (`rendersAgain`).
   */
  | { kind: 'html'; key: string; blocks: string[]; more?: string; after?: string }
  /**
   * A fenced code block at the left margin, or an indented one: its code's
   * lines in pieces (each without the line break that ends it), then the
   * rest.
   */
  | { kind: 'code'; key: string; pieces: string[]; rest: string }
  /**
   * A long list, table or paragraph in pieces. `head` is the sanitised HTML
   * of its first piece, one element (the list, the table or the paragraph);
   * `pieces` (finished) and then `rest` (still growing) are the HTML that
   * follows inside that element: list items, table rows (inside its body), or
   * a line break and the paragraph's next lines. `after` is plain text
   * shown after the element, as for an html part.
   * `quoted` (when more than 0) is the number of elements the block is in:
   * `head` is then that many nested elements, each the last element of the
   * one around it, and the block's element the last of the innermost. They
   * are quotations, or for the text of a list's only item (a paragraph whose
   * element is the item), the list.
   */
  | { kind: 'split'; key: string; into: SplitKind; head: string; pieces: string[]; rest: string; after?: string; quoted?: number };

export type SplitKind = 'paragraph' | 'list' | 'table';

/** About this many characters of finished HTML or code go into one part. */
export const PART_SIZE = 4 * 1024;

/**
 * At most about this many characters are rendered beyond the text shown last,
 * in one update: a longer step is taken in several updates, each in a task
 * of its own, so the page stays responsive in between (it shows a slightly
 * older text while it is busy). The size is in characters, not in time: a
 * slower machine takes the same steps, later, and pays what grows with the
 * answer no more often than a fast one. Every step also has the boxes near
 * the answer's end laid out, whatever its size: smaller steps would pay that
 * more often than the page is kept waiting by a larger one.
 */
export const RENDER_STEP = 32 * 1024;

/**
 * A growing block that cannot be cut into pieces is rendered again only once
 * it has grown by this fraction since it was last rendered (and when the
 * answer is finished); the text that arrived in between is shown after it as
 * plain text. Rendering such a block then costs at most (1 + 1/REGROW) times
 * its length in all, whatever its Markdown, and what is shown unrendered is
 * never more than this fraction of it.
 */
export const REGROW = 0.5;

/** Whether a growing block of `length` characters, last rendered at `rendered`, is rendered again now. */
export function rendersAgain(rendered: number, length: number, final: boolean): boolean {
  return final || length < PART_SIZE || length >= rendered * (1 + REGROW);
}

/** How many characters `a` and `b` have in common at their start. */
export function commonLength(a: string, b: string): number {
  if (a.startsWith(b)) return b.length;
  let n = 0;
  while (n < a.length && a.charCodeAt(n) === b.charCodeAt(n)) n += 1;
  return n;
}

/**
 * The text to render next: `text`, or when it is more than `step` (at most
 * RENDER_STEP) characters longer than the start it has in common with
 * `shown` (text shown before), the part of it up to a line end at most that
 * much further.
 */
export function nextStep(text: string, shown: string, step = RENDER_STEP): string {
  const from = commonLength(text, shown);
  if (text.length - from <= step) return text;
  const nl = text.lastIndexOf('\n', from + step);
  let end = nl > from ? nl + 1 : from + step;
  // Never between the halves of a surrogate pair.
  if (isLowSurrogate(text.charCodeAt(end))) end += 1;
  return text.slice(0, end);
}

/** Whether a UTF-16 code unit is the second half of a surrogate pair. */
export function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

const BLANK = /^[ \t]*$/;
const INDENTED = /^[ \t]/;
const STARTS_PARAGRAPH = /^[A-Za-z]/;
// A line that may start raw HTML, which may run on to the next empty line
// over what would start other blocks.
const MAY_START_HTML = /^ {0,3}</;
const LIST_ITEM = /^ {0,3}(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)/;
const FENCE = /^( {0,3})(?:(`{3,})[^`]*|(~{3,}).*)$/;
// A link reference definition applies to the whole text. A block that may
// hold one holds this; text in brackets is a link's text or label, which a
// definition may make a link.
const DEFINITION = /\]:/;
const DEFINITION_START = /^ {0,3}\[/;
const BRACKETED = /\[([^[\]]*)\]/g;
// Text in brackets that may hold escaped brackets.
const BRACKETED_ESCAPES = /\[((?:\\[^]|[^[\]\\])*)\]/g;
const ESCAPE = /\\[^]/g;
// A definition of a label with brackets in it that are not escaped may be
// used where no bracketed text reads as that label: every block is looked
// at again.
const NOT_LOOKED_FOR = /[[\]]/;
// Quotation marks at the start of a line inside brackets: the label a
// quotation's renderer reads has them taken off.
const MARKS_AFTER_BREAK = /\n[ \t]*(?:>[ \t]?)+/g;

// Text in brackets that is not an inline link's.
const BRACKETED_NOT_INLINE = /\[([^[\]]*)\](?!\()/g;
// A link or image in full or collapsed reference form: its text, and its label (empty when collapsed).
const FULL_REFERENCE = /\[([^[\]\\]*)\]\[([^[\]\\]*)\]/g;
// The address of a stand-in link for a label not yet defined: this and a
// number, which encodeURI and marked leave as they are.
const STAND_IN = 'nimbrel-label:';
// Where the uses not marked for a label not looked for are kept (`unmarked`):
// no label's key holds a line break.
const ANY_LABEL = '\n';
// A link without an address, shown for a stand-in one.
const NO_LINK = '<a>';
// Filling a template's links in (replacing link starts, then the kept-as-is
// check over its HTML unless the template and the links are known kept)
// costs at most about this fraction of rendering its blocks.
const FILL_COST = 1 / 8;

/** The labels, as marked keys them, that `source` may use: all it has in brackets. */
function labelsIn(source: string): string[] {
  const keys = new Set<string>();
  const add = (label: string) => {
    keys.add(labelKey(label));
    if (label.includes('\n')) keys.add(labelKey(label.replace(MARKS_AFTER_BREAK, '\n')));
  };
  for (const m of source.matchAll(BRACKETED)) add(m[1]);
  if (source.includes('\\')) for (const m of source.matchAll(BRACKETED_ESCAPES)) add(m[1]);
  return [...keys];
}

/** Whether uses of the label `key` may not be found by `labelsIn`. */
function notLookedFor(key: string): boolean {
  return NOT_LOOKED_FOR.test(key.includes('\\') ? key.replace(ESCAPE, '') : key);
}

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
 * quotation, a table or raw HTML). Not in a block that may hold a
 * definition: a quotation mark may end the title it starts lines before.
 */
function onlyLengthens(base: string, html: string, more: string): boolean {
  if (!PLAIN_MORE.test(more) || !html.endsWith('</p>\n') || DEFINITION.test(base)) return false;
  // Only the last line is read: the block may be long.
  const last = LAST_LINE.exec(base.slice(base.lastIndexOf('\n') + 1));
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
const PARTIAL_BLANK_LINE = /\n[ \t]+$/;
const TRAILING_BREAKS = /\n+$/;

// ---- long blocks in pieces ----------------------------------------------------
//
// A list, a table or a paragraph is one block however long it grows. Once it
// is longer than PART_SIZE it is kept in pieces, cut only before a line where
// rendering the pieces apart gives what rendering the block whole gives:
// - a tight list (no empty line in it) before an item at the margin of the
//   same kind as its first; items are rendered each on its own;
// - a table before a row starting with "|"; a piece is rendered under the
//   table's header and delimiter rows, whose HTML is the same each time;
// - a paragraph before a line that starts a paragraph of its own and goes on
//   in one (`paragraphLine`: a letter of any script, a digit, a mark, a link,
//   an emoji, but no block's marker), when the text before the cut leaves
//   nothing open that a later line could close (a mark, a code span, a link's
//   bracket, raw HTML or an escape).
// Each piece is checked to render as one element of the block's kind; when a
// piece does not (a later line turned the paragraph into a heading, an item
// of another kind began), the block is rendered whole again, as before. A
// tight list that turns loose is cut again, once, as the loose list it is
// now (its first piece then holds all but its last item).
//
// A quotation (nested or not) whose text, its marks taken off, is such a
// block is kept in pieces the same way, by the same rules applied to its
// lines without their marks, as long as every line of it has all the marks
// of its first: each piece is rendered with its marks, as one quotation that
// holds one element of the block's kind. A quotation with every line marked
// renders as the text inside it, marks taken off, renders, in a blockquote
// element; for a list or a table, a line continuing it without its marks, a
// tab, or a line with other blocks in the quotation renders it whole.
// A quotation that ends in a paragraph (inside nested quotations, after
// other blocks) is cut before a line that, after its marks, is such a line:
// a line with fewer marks than the paragraph's quotations continues it (a
// lazy line) when what follows its marks is such a line, and a
// piece is rendered with each line given all the marks, as one paragraph in
// that many quotations. A draft block of one paragraph is the quotation that
// `draftToQuote` makes of it: it is cut so, each piece rendered as that
// function writes its lines.
//
// A list of one item whose text goes on over lines indented under it (a
// tight item holding one paragraph) is kept in pieces as that paragraph, by
// the same rules applied to its lines without the item's indent: each piece
// is rendered with that indent taken off, as one paragraph, whose lines go
// on inside the item. After a line without the indent (a lazy line, another
// item), a tab, or an empty line, the list is cut as a list once it has a
// second item, or else rendered whole.
//
// A paragraph of any of these kinds with no line to cut at (one long line,
// or lines none of which may start a piece) is cut inside its last line
// (`midCut`): before a space that a letter follows, or between two
// characters of a script written without spaces; the next piece is rendered
// with the lead its line has (the marks of its quotations, the item's
// indent) and goes on with the line. A heading of one long line is cut so
// too, each piece rendered as the heading's text. A piece depends on the line
// after its end: when the text changes there, it is taken in again.
//
// Reference definitions, each a whole line, are finished a part's worth at a
// time, before a line that starts with a bracket: no later line can change
// how the lines before read (a title, the one thing that could go on in the
// last of them, does not start with a bracket).

const BLANK_INSIDE = /\n[ \t]*\n/;
// A line still arriving after an empty line.
const LINE_AFTER_BLANK = /\n[ \t]*\n[^\n]+$/;
const TRAILING_BLANK_LINES = /(?:\n[ \t]*)+$/;
// The same in a quotation: a line of nothing but marks is empty inside it.
const QUOTED_BLANK_INSIDE = /\n(?: {0,3}>)*[ \t]*\n/;
const QUOTED_TRAILING_BLANK_LINES = /(?:\n(?: {0,3}>)*[ \t]*)+$/;
const QUOTED_BLANK_LINE = /^(?: {0,3}>)*[ \t]*$/;
const QUOTE_OPEN = '<blockquote>\n';
const QUOTE_CLOSE = '</blockquote>\n';
const QUOTE_TAG = /<\/?blockquote>/;
const BULLET = /^([-*+])[ \t]+\S/;
const ORDERED = /^\d{1,9}([.)])[ \t]+\S/;
const RULE = /^([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
// A heading's line (with text), its marks, and the marks and spaces before its text.
const HEADING = /^ {0,3}(#{1,6})[ \t]+(?=\S)/;
const TABLE_DELIMITER = /^\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const TABLE_ROW = /^\|/;
// White space at the end of a text that holds more than spaces, tabs and line breaks.
const OTHER_SPACE_AT_END = /[^\S \t\n]\s*$/;
const SMALL_INDENT = /^ {1,3}/;
const WHITE_LINE = /^\s+$/;
// A delimiter row that may also be a heading's underline.
const SETEXT_DASHES = /^ {0,3}-+[ \t]*$/;
// A line of a block tag (one of marked's, that an empty line ends) and
// nothing after its name: marked takes the line break for the end of the
// tag, so the line after it is inside the raw HTML even when empty.
const OPEN_TAG_LINE =
  /^ {0,3}<\/?(?:address|article|aside|base|basefont|blockquote|body|caption|center|col|colgroup|dd|details|dialog|dir|div|dl|dt|fieldset|figcaption|figure|footer|form|frame|frameset|h[1-6]|head|header|hr|html|iframe|legend|li|link|main|menu|menuitem|meta|nav|noframes|ol|optgroup|option|p|param|search|section|summary|table|tbody|td|tfoot|th|thead|title|tr|track|ul)$/i;
// A line starting with a letter of any script starts no block of its own.
const STARTS_LETTER = /^\p{L}/u;
// What a line of a paragraph may not start with for a piece to start there:
// a space, a block's marker, a setext underline, a label that may be a
// definition's (not closed on the line, holding a backslash or a bracket, or
// followed by a colon).
const NOT_PARAGRAPH = /^(?:[\s>#<|]|(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)|`{3}|~{3}|=+[ \t]*$|-+[ \t]*$|\[(?![^\\[\]]*\][^:]))/;
// A line with a column mark may be a table's header or delimiter row (as may
// a line of dashes and colons without one), and a table ends a paragraph.
const COLUMN_MARK = /\|/;

/**
 * Whether `line` starts a paragraph as the first line of a block and goes on
 * in one after its lines: the lines a paragraph is cut before. A line still
 * arriving (`partial`) may yet turn into a block's marker or an underline,
 * unless it starts with a letter.
 */
function paragraphLine(line: string, partial = false): boolean {
  if (partial || line === '') return STARTS_LETTER.test(line) && !COLUMN_MARK.test(line);
  return !NOT_PARAGRAPH.test(line) && !RULE.test(line) && !COLUMN_MARK.test(line) && !TABLE_DELIMITER.test(line);
}
const LIST_TAG = /<(\/?)(?:ul|ol)\b[^>]*>/g;
const CODE_SPAN = /<code>[\s\S]*?<\/code>/g;
const TAG = /<[^>]*>/g;
// Text that a later line may still pair with: marks, backticks, brackets,
// a backslash, raw HTML written as text. An underscore inside a word pairs
// with nothing.
const INWORD_UNDERSCORE = /(?<=[A-Za-z0-9])_+(?=[A-Za-z0-9])/g;
const OPEN_INLINE = /[*_~`[\]\\]|&lt;|&gt;/;
// Quotes in text, which marked writes as references and the sanitiser as
// they are: a piece's header may come from either.
const QUOTE_REFERENCE = /&#39;|&quot;/g;
const plainQuotes = (html: string) => html.replace(QUOTE_REFERENCE, (r) => (r === '&#39;' ? "'" : '"'));
const PARAGRAPH_OPEN = '<p>';
/** What a paragraph's piece that starts a line starts with. */
export const LINE_BREAK = '<br>';
const TABLE_BODY = '<tbody>';
const TABLE_END = '</tbody></table>\n';

interface Split {
  from: number;
  key: string;
  into: SplitKind;
  head: string;
  /** The number of quotations the block is in. */
  quoted: number;
  /**
   * For a paragraph in quotations: its lines may have fewer marks than it
   * has quotations (or more or fewer than the first line).
   */
  lazy: boolean;
  /** For a draft block: a paragraph in one quotation, its lines without marks. */
  draft?: boolean;
  /** For a heading of one long line: its level (it is cut only inside that line). */
  heading?: number;
  /**
   * For the text of a list's only item: the column its text starts at, the
   * indent every later line has, taken off each piece's lines.
   */
  item?: number;
  /** The HTML of the first piece inside its quotations: the block's element. */
  headInner: string;
  /** The table's header and delimiter rows, put before each later piece. */
  prefix: string;
  /** The table's HTML up to its body, which every piece must repeat. */
  thead: string;
  /** Whether a line (`partial`: one still arriving) may start a piece. */
  starts: (line: string, partial?: boolean) => boolean;
  /**
   * For a list: an item of its kind, followed by an empty line, put before
   * each piece of a loose list so that the piece renders loose too.
   */
  dummy: string;
  /** Whether the list is loose (an empty line between its items), and whether it was tight and turned loose. */
  loose: boolean;
  turnedLoose?: boolean;
  /** For a loose list, where the text read loose ends: more lines cannot make it tight. */
  looseAt?: number;
  pieces: string[];
  /** Where the first piece ends, and where each finished piece ends, in the text. */
  headEnd: number;
  ends: number[];
  /** Where the piece still growing starts, in the text (inside a line when cut there: `insideLine`). */
  cut: number;
  /** The length of the growing piece when a cut inside its last line was last looked for in vain. */
  midTried: number;
  restSource: string;
  rest: string;
  /** Where in the growing piece the look for a line that may start a piece starts next. */
  searched: number;
  /**
   * The length of the piece last rendered in vain (its inline marks left
   * open): a longer one is rendered only as `rendersAgain` says.
   */
  tried: number;
}

/** The text of the heading of `level` that `html` is; null when it is not one heading of that level. */
function headingText(html: string, level: number): string | null {
  const open = `<h${level}>`;
  const close = `</h${level}>\n`;
  const one = html.startsWith(open) && html.indexOf('</h') === html.length - close.length && html.endsWith(close);
  return one ? html.slice(open.length, -close.length) : null;
}

/** Whether `html` is one list element (with any lists nested in it). */
function oneList(html: string): boolean {
  let depth = 0;
  for (const m of html.matchAll(LIST_TAG)) {
    depth += m[1] ? -1 : 1;
    if (depth === 0) return m.index + m[0].length === html.length - 1 && html.endsWith('>\n');
  }
  return false;
}

/**
 * After `quoted` quotation marks at the start of `line`, the rest of it; null
 * when it has fewer marks. A mark is up to three spaces, ">" and a space.
 */
function unmarked(line: string, quoted: number): string | null {
  let at = 0;
  for (let level = 0; level < quoted; level += 1) {
    let spaces = 0;
    while (spaces < 3 && line[at] === ' ') {
      at += 1;
      spaces += 1;
    }
    if (line[at] !== '>') return null;
    at += line[at + 1] === ' ' ? 2 : 1;
  }
  return line.slice(at);
}

/** The number of quotation marks `line` starts with. */
function quoteDepth(line: string): number {
  let depth = 0;
  while (unmarked(line, depth + 1) !== null) depth += 1;
  return depth;
}

/** `text` with `quoted` quotation marks before each of its lines. */
function withMarks(text: string, quoted: number): string {
  if (quoted === 0) return text;
  const marks = '> '.repeat(quoted);
  const lines = text.split('\n');
  return lines.map((line, i) => (i < lines.length - 1 ? marks + line : line)).join('\n');
}

/**
 * The HTML inside `quoted` nested quotations that `html` is, each holding
 * only the next; null when it is not that.
 */
function unquote(html: string, quoted: number): string | null {
  if (quoted === 0) return html;
  const open = QUOTE_OPEN.repeat(quoted);
  const close = QUOTE_CLOSE.repeat(quoted);
  if (!html.startsWith(open) || !html.endsWith(close) || html.length < open.length + close.length) return null;
  const inner = html.slice(open.length, -close.length);
  return QUOTE_TAG.test(inner) ? null : inner;
}

/** Whether `text` (all of it when `final`, else its whole lines) has a line without `quoted` marks. */
function unmarkedLine(text: string, quoted: number, final: boolean): boolean {
  for (let at = 0; at < text.length; ) {
    const nl = text.indexOf('\n', at);
    if (nl < 0 && !final) return false;
    const line = text.slice(at, nl < 0 ? text.length : nl);
    if (unmarked(line, quoted) === null || line.includes('\t')) return true;
    at = nl < 0 ? text.length : nl + 1;
  }
  return false;
}

/** The line `line` of a paragraph in `quoted` quotations, with all their marks; null for one that may not continue it. */
function remarked(line: string, quoted: number): string | null {
  const depth = quoteDepth(line);
  if (depth > quoted) return null;
  const inner = unmarked(line, depth)!;
  return depth === quoted || paragraphLine(inner) ? '> '.repeat(quoted) + inner : null;
}

/**
 * The number of quotations around the last paragraph of `html`, when it is
 * one quotation that ends with that paragraph in the innermost of them (each
 * the last element of the one around it); 0 when it is not.
 */
function paragraphDepth(html: string): number {
  if (!html.startsWith(QUOTE_OPEN)) return 0;
  let end = html.length;
  let depth = 0;
  while (html.startsWith(QUOTE_CLOSE, end - QUOTE_CLOSE.length)) {
    end -= QUOTE_CLOSE.length;
    depth += 1;
  }
  if (depth === 0 || !html.startsWith(PARAGRAPH_END, end - PARAGRAPH_END.length)) return 0;
  // One quotation: the outermost closes only at the end.
  let open = 0;
  for (const m of html.matchAll(/<(\/?)blockquote>/g)) {
    open += m[1] ? -1 : 1;
    if (open === 0 && m.index + m[0].length + 1 < html.length) return 0;
  }
  return depth;
}

/**
 * Whether `text`, a block in `quoted` quotations, has an empty line before its
 * last line with more. Unless `final`, a line still arriving does not count:
 * after an empty line it may yet start the block that ends this one.
 */
function blankInside(text: string, quoted: number, final = true): boolean {
  if (!final) text = text.slice(0, text.lastIndexOf('\n') + 1);
  if (quoted === 0) return BLANK_INSIDE.test(text.replace(TRAILING_BLANK_LINES, ''));
  return QUOTED_BLANK_INSIDE.test(text.replace(QUOTED_TRAILING_BLANK_LINES, ''));
}

/**
 * Whether the list `source`, read from its whole lines, has an empty line
 * that makes it loose (`blankInside` is the cheap look, marked's reading the
 * exact one).
 */
function readsLoose(source: string, quoted: number): boolean {
  if (!blankInside(source, quoted, false)) return false;
  return listLoose(source.slice(0, source.lastIndexOf('\n') + 1)) !== false;
}

/**
 * The list `source` rendered loose, as part of a loose list: rendered after
 * `dummy` (an item of its kind and an empty line), whose item is then taken
 * out; null when that item is not found as rendered alone. In `quoted`
 * quotations, the HTML inside them.
 */
function looseList(dummy: string, source: string, quoted: number, links: Definitions | undefined): string | null {
  const html = unquote(renderMarkdown(dummy + source, links), quoted);
  if (html === null) return null;
  const open = html.indexOf('>\n') + 2;
  return html.startsWith(DUMMY_ITEM, open) ? html.slice(0, open) + html.slice(open + DUMMY_ITEM.length) : null;
}
const DUMMY_ITEM = '<li><p>x</p>\n</li>\n';

/**
 * Lines of a draft block as `draftToQuote` writes them: marked up to the
 * closing line, and the lines after it as they are; null when another draft
 * opens after it.
 */
function draftQuote(source: string): string | null {
  const lines = source.split('\n');
  const close = lines.findIndex((line) => FENCE_CLOSE.test(line));
  const after = close < 0 ? [] : lines.slice(close + 1);
  if (after.some((line) => DRAFT_OPEN.test(line))) return null;
  const body = (close < 0 ? lines : lines.slice(0, close)).join('\n').trimEnd();
  return [body.split('\n').map((line) => `> ${line}`).join('\n'), ...after].join('\n');
}

/** Whether a paragraph's inner HTML leaves nothing open for a later line. */
function closedInline(inner: string): boolean {
  const text = inner.replace(CODE_SPAN, '').replace(TAG, '').replace(INWORD_UNDERSCORE, '');
  return !OPEN_INLINE.test(text);
}

/**
 * The kind of long block `source` starts, the quotations it is in, and which
 * lines may start a piece of it; null for a block that is not kept in pieces.
 */
function splitShape(source: string): Pick<Split, 'into' | 'quoted' | 'lazy' | 'draft' | 'item' | 'heading' | 'starts' | 'prefix' | 'dummy'> | null {
  const nl = source.indexOf('\n');
  const firstLine = nl < 0 ? source : source.slice(0, nl);
  if (DRAFT_OPEN.test(firstLine)) {
    // A draft reads as its lines, each marked, in a quotation (`draftToQuote`):
    // one paragraph of them is kept in pieces as a quoted one is.
    const second = source.slice(firstLine.length + 1, source.indexOf('\n', firstLine.length + 1));
    if (!paragraphLine(second)) return null;
    return { into: 'paragraph', quoted: 1, lazy: false, draft: true, starts: paragraphLine, prefix: '', dummy: '' };
  }
  const heading = HEADING.exec(firstLine);
  if (heading) return { into: 'paragraph', quoted: 0, lazy: false, heading: heading[1].length, starts: () => false, prefix: '', dummy: '' };
  const quoted = quoteDepth(firstLine);
  // Its first two lines, or all it has so far.
  const second = source.indexOf('\n', firstLine.length + 1);
  const shape = innerShape(quoted === 0 || second < 0 ? source : source.slice(0, second + 1), quoted);
  if (!shape || quoted === 0) return shape && { ...shape, quoted, lazy: false };
  if (shape.into === 'paragraph') {
    // Its depth is known once its first piece is rendered.
    const starts = (line: string, partial?: boolean) => paragraphLine(unmarked(line, quoteDepth(line))!, partial);
    return { ...shape, quoted, lazy: true, starts };
  }
  // The rules apply to the lines inside the quotations, marks taken off.
  const { starts } = shape;
  return {
    ...shape,
    quoted,
    lazy: false,
    starts: (line, partial) => {
      const inner = unmarked(line, quoted);
      return inner !== null && starts(inner, partial);
    },
    prefix: shape.prefix && source.slice(0, source.indexOf('\n', firstLine.length + 1) + 1),
    dummy: withMarks(shape.dummy, quoted),
  };
}

/** `splitShape` for a block's first lines (its first two, in `quoted` quotations). */
function innerShape(source: string, quoted: number): Pick<Split, 'into' | 'starts' | 'prefix' | 'dummy'> | null {
  if (quoted > 0) {
    const lines = source.split('\n').map((line) => unmarked(line, quoted) ?? '\t');
    source = lines.join('\n');
  }
  const first = source.slice(0, source.indexOf('\n'));
  const bullet = BULLET.exec(first);
  const ordered = ORDERED.exec(first);
  if ((bullet || ordered) && !RULE.test(first)) {
    const mark = bullet ? bullet[1] : ordered![1];
    // A line still arriving starts no piece: whether the list is loose is
    // read from whole lines, and an empty line before a cut would end up at
    // the end of a piece, where no later look at the list's rest sees it.
    const same = (line: string, partial?: boolean) => {
      if (partial || RULE.test(line)) return false;
      const b = BULLET.exec(line);
      if (b) return bullet !== null && b[1] === mark;
      const o = ORDERED.exec(line);
      return o !== null && ordered !== null && o[1] === mark;
    };
    const dummy = bullet ? `${mark} x\n\n` : `${/^\d+/.exec(first)![0]}${mark} x\n\n`;
    return { into: 'list', starts: same, prefix: '', dummy };
  }
  const second = source.slice(first.length + 1, source.indexOf('\n', first.length + 1));
  if (first.includes('|') && TABLE_DELIMITER.test(second)) {
    return { into: 'table', starts: (line) => TABLE_ROW.test(line), prefix: `${first}\n${second}\n`, dummy: '' };
  }
  if (paragraphLine(first)) return { into: 'paragraph', starts: paragraphLine, prefix: '', dummy: '' };
  return null;
}

/**
 * The shape of a list `source` as the text of its first item, when that is
 * a list of one item so far, kept in pieces as a paragraph (`item` is the
 * indent of its lines); null when the item's text cannot be told apart.
 */
function itemShape(source: string): Pick<Split, 'into' | 'quoted' | 'lazy' | 'item' | 'starts' | 'prefix' | 'dummy'> | null {
  const item = listItem(source.slice(0, source.indexOf('\n')));
  if (!item || item.width <= 0) return null;
  const indent = ' '.repeat(item.width);
  const starts = (line: string, partial?: boolean) => line.startsWith(indent) && paragraphLine(line.slice(item.width), partial);
  return { into: 'paragraph', quoted: 0, lazy: false, item: item.width, starts, prefix: '', dummy: '' };
}

// A list of one item holding only inline content, and that content.
const ONE_ITEM = /^<(ul|ol)(?: start="\d+")?>\n<li>([^\n]*)<\/li>\n<\/\1>\n$/;

/**
 * The start of the last line of `source` after its first that may start a
 * piece of a block of `shape`, looking no further back than the line break
 * at `from`; 0 for none. With `whole`, not the line still arriving.
 */
function lastStart(source: string, shape: Pick<Split, 'starts' | 'into' | 'draft'>, from = 0, whole = false): number {
  const last = source.lastIndexOf('\n');
  for (let nl = whole ? source.lastIndexOf('\n', last - 1) : last; nl > 0 && nl >= from; nl = source.lastIndexOf('\n', nl - 1)) {
    const end = source.indexOf('\n', nl + 1);
    if (shape.starts(source.slice(nl + 1, end < 0 ? source.length : end), end < 0) && !(bareEnds(shape) && endsInSpace(source, nl))) return nl + 1;
  }
  return 0;
}

/**
 * The most text a piece holds, when the block has a place to cut at within
 * it: a rewrite that takes back what the cut read after a piece's end (the
 * line after it, or the letter after a cut inside a line) takes the piece
 * back too, and a piece cut again then is rendered again whole, so a piece
 * cut at the end of a long text at every step would cost the block's length
 * each time.
 */
const PIECE_MOST = PART_SIZE;

/**
 * Where to cut the next piece off `source` (the text of a block from the
 * piece's start), as `lastStart` with `whole`: the last line that may start
 * a piece within its first `PIECE_MOST` characters, past `tried` (a cut
 * there was tried before in vain); else the last in all of it.
 */
function pieceCut(source: string, shape: Pick<Split, 'starts' | 'into' | 'draft'>, from = 0, tried = 0): number {
  const near = source.length > PIECE_MOST ? lastStart(source.slice(0, PIECE_MOST), shape, from, true) : 0;
  return near > tried ? near : lastStart(source, shape, from, true);
}

// Runs of marks and brackets whose count a piece cut inside a line must have
// even (or matched) to be worth rendering: a cheap guess at what leaves
// nothing open, which rendering the piece then checks.
const PAIRED = /\*+|`+|~+|[[\]]/g;

// Characters of scripts written without spaces between words, and their
// punctuation: a line of them is cut between two of the first.
const UNSPACED = /[\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}]/u;
const UNSPACED_WORD = /[\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\u3000-\u303f\uff00-\uffef]/u;

// What a line of a block cut inside its lines may start with before its text.
const LINE_LEAD = /[ \t>]*/y;

/** The characters after a cut inside a line that `midCut` reads: a space and a letter (two units at most). */
const MID_CUT_READS = 3;

/**
 * A cut inside the last line of `text`, after `from`, for a paragraph whose
 * lines are long, the last of these with the text before it ending in
 * something other than white space and its marks and brackets paired:
 * - before a space that a letter follows: the space starts the next piece,
 *   which renders as a paragraph line would, with a space first;
 * - between two characters of a script written without spaces (Chinese,
 *   Japanese) in a word of nothing else: no mark, link or address there
 *   that a cut could split.
 * A line holding a column mark is never cut (it may be a table's header).
 * 0 for none.
 */
function midCut(text: string, from: number): number {
  const lineStart = text.lastIndexOf('\n') + 1;
  // Not in the line's lead (its quotation marks and indent).
  LINE_LEAD.lastIndex = lineStart;
  const begin = Math.max(lineStart + LINE_LEAD.exec(text)![0].length, from);
  if (COLUMN_MARK.test(text.slice(begin))) return 0;
  // The runs of marks and the brackets in the text before the cut.
  const count = { '*': 0, '`': 0, '~': 0, '[': 0, ']': 0 } as Record<string, number>;
  for (const m of text.slice(from, begin).matchAll(PAIRED)) count[m[0][0]] += 1;
  // Whether the word before the cut is all of a script without spaces.
  let unspaced = true;
  let best = 0;
  for (let at = begin + 1; at < text.length; at += 1) {
    // A piece holds at most about so much when it can (see `PIECE_MOST`).
    if (best > 0 && at - from > PIECE_MOST) break;
    const c = text[at - 1];
    // A run counts once, at its first character.
    if (c in count && (c === '[' || c === ']' || text[at - 2] !== c)) count[c] += 1;
    unspaced = c === ' ' || c === '\t' || (unspaced && UNSPACED_WORD.test(c));
    // Not after a "#": in a heading, marks before a space at the end of a piece would read as its closing marks.
    const space = text[at] === ' ' && c !== ' ' && c !== '\t' && c !== '#' && STARTS_LETTER.test(text.slice(at + 1, at + 3));
    const between = unspaced && UNSPACED.test(c) && UNSPACED.test(text[at]);
    if ((space || between) && count['*'] % 2 === 0 && count['`'] % 2 === 0 && count['~'] % 2 === 0 && count['['] === count[']']) best = at;
  }
  return best;
}

// Spaces at the end of a paragraph's line that another line follows.
const SPACES_BEFORE_BREAK = / +\n$/;

/**
 * The text to render of a piece of a long block of `shape` that another
 * line of the block follows: a paragraph's line loses the spaces at
 * its end to the line break after it (which they may make a hard one), so
 * that piece is rendered without them.
 */
function followedPiece(shape: Pick<Split, 'into'>, source: string): string {
  return shape.into === 'paragraph' ? source.replace(SPACES_BEFORE_BREAK, '\n') : source;
}

const SPACE = /\s/;

/**
 * Whether no piece of a block of `shape` may end in white space: rendered
 * alone, a list's last item and a draft's last line lose it, where the
 * whole block keeps it.
 */
function bareEnds(shape: Pick<Split, 'into' | 'draft'>): boolean {
  return shape.into === 'list' || shape.draft === true;
}

/** Whether the last line with more than blanks before the line break at `nl` ends in white space. */
function endsInSpace(source: string, nl: number): boolean {
  let space = false;
  for (let i = nl - 1; i >= 0 && SPACE.test(source[i]); i -= 1) space = source[i] !== '\n';
  return space;
}

/** Whether a piece of a long block that starts at `at` in `text` starts inside a line: after a character other than a line break. */
function insideLine(text: string, at: number): boolean {
  return text[at - 1] !== '\n';
}

/**
 * The text a piece that starts inside a line of `split` gets before it, so
 * that it reads as a line of the block: the item's indent, or the
 * paragraph's quotation marks.
 */
function leadOf(split: Pick<Split, 'item' | 'lazy' | 'quoted'>): string {
  if (split.item) return ' '.repeat(split.item);
  return split.lazy ? '> '.repeat(split.quoted) : '';
}

/** The start of the line break before the last line of `text` with more than blanks; 0 for none. */
function lastLineBefore(text: string): number {
  let end = text.length;
  while (end > 0 && ' \t\n'.includes(text[end - 1])) end -= 1;
  return Math.max(0, text.lastIndexOf('\n', end - 1));
}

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

/**
 * A list item's kind (its bullet, or the delimiter after its number) and the
 * column its text starts at, which a line must reach to go on in it; -1 when
 * not known here (a tab, or nothing after the marker).
 */
interface ListItem {
  kind: string;
  width: number;
}

const ITEM_MARKER = /^( {0,3})([*+-]|\d{1,9}([.)]))([ \t]*)/;

/** The list item that `line` starts; null for none. */
function listItem(line: string): ListItem | null {
  if (!LIST_ITEM.test(line) || RULE.test(line.trimStart())) return null;
  const [all, indent, marker, delimiter, spaces] = ITEM_MARKER.exec(line)!;
  const kind = delimiter ?? marker;
  if (spaces.includes('\t') || all.length === line.length) return { kind, width: -1 };
  // Five spaces or more after the marker: its text is indented code, one space in.
  return { kind, width: indent.length + marker.length + (spaces.length > 4 ? 1 : spaces.length) };
}

/** The number of spaces `line` starts with; -1 when a tab comes before its text. */
function indentOf(line: string): number {
  const n = line.search(/[^ ]/);
  return n >= 0 && line[n] === '\t' ? -1 : n;
}

/**
 * Whether `line`, after an empty line in a block that holds the list item
 * `item` at its least indent (null for none) and whose last line with more
 * than blanks was `indented`, starts a new block. An empty line ends every
 * block but a list, an indented code block and the constructs `innerCloser`
 * follows: a list goes on with a line that reaches its last item's text, or
 * with an item of its kind further left; an item of another kind starts
 * another list.
 */
function startsBlock(line: string, item: ListItem | null, indented: boolean): boolean {
  if (!item) return !indented || !INDENTED.test(line);
  if (item.width < 0) return !INDENTED.test(line) && !LIST_ITEM.test(line);
  const indent = indentOf(line);
  if (indent < 0 || indent >= item.width) return false;
  return listItem(line)?.kind !== item.kind;
}

/**
 * Whether `partial`, a line still arriving, already reads for `startsBlock`
 * as it will once whole: its indent is known, and whether it is a list item
 * (and of which kind) can no longer change with what follows.
 */
function settledStart(partial: string): boolean {
  const spaces = /^ */.exec(partial)![0].length;
  const rest = partial.slice(spaces);
  if (rest === '') return false;
  // A tab, or four spaces: indented, and no list item.
  if (rest[0] === '\t' || spaces > 3) return true;
  const marker = /^(?:[*+-]|\d{1,9}[.)])/.exec(rest)?.[0];
  // Digits may still become an ordered item's number.
  if (!marker) return !/^\d{1,9}$/.test(rest);
  const after = rest.slice(marker.length);
  if (after === '') return false;
  if (after[0] !== ' ' && after[0] !== '\t') return true;
  // An item, unless it may still become a rule ("- - -", "* * *").
  return !'-*'.includes(marker) || !new RegExp(`^[ \\t${marker}]*$`).test(after);
}

// A line that marked reads as a heading or a thematic break when it is at
// the margin outside any construct (`flat`): a block of one line, after which
// the text reads as at the start of an answer. Unless it is a line of dashes
// alone (`SETEXT_DASHES`), which may underline a setext heading, it also ends
// what comes before it without changing how that reads.
const BLOCK_LINE = /^ {0,3}(?:#{1,6}(?:[ \t]|$)|([-*_])(?:[ \t]*\1){2,}[ \t]*$)/;
// A line after which the block is no longer `flat`, unless it is a
// `BLOCK_LINE`: one that may start or be in a quotation, a list item, raw
// HTML, a definition (whose label or title may run over later lines), a
// fence or a draft.
const NOT_FLAT = /^ {0,3}(?:[>[<]|(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)|`{3}|~{3})/;

/** The state of the look for a block's end, at the start of a line. */
interface BlockScan {
  pos: number;
  at: number;
  inner: Closer | null;
  content: boolean;
  blankAfterContent: boolean;
  inList: boolean;
  /** The block's list item at the least indent so far (null for none). */
  item: ListItem | null;
  /** Whether the last line with more than blanks is indented. */
  indented: boolean;
  /** Whether the block is so far indented code. */
  code: boolean;
  /** Whether a line since the last empty one may have started raw HTML, or did (then it runs on to the next). */
  html: '' | 'maybe' | 'in';
  /** Whether every line of the block so far is a whole reference definition. */
  defs: boolean;
  /** Whether the block holds a table's delimiter row since its last empty line. */
  table: boolean;
  /** Whether the last line is a block tag left open at its end (`OPEN_TAG_LINE`). */
  tagOpen: boolean;
  /** Where marked's reading of the block is known to start a block at the margin: its start, or after a construct closed there. */
  top: number;
  /** Whether the construct `inner` follows was opened at the margin, outside any list item. */
  innerTop: boolean;
  /** Where the line that may have started raw HTML starts. */
  maybeAt: number;
  /**
   * Whether every line of the block so far is at the margin outside any
   * construct but a paragraph, table, indented code or setext heading, as
   * marked reads it: a heading or thematic break line then ends all of it.
   */
  flat: boolean;
  /** Whether the last line was such a heading or thematic break: the block ends after it. */
  ended: boolean;
  /** Whether the block's end is no longer looked for: it runs to the end of the text. */
  open: boolean;
  /**
   * The scan as it stood at the start of the last line with more than
   * blanks; in that one, at the start of an earlier such line at least
   * SCAN_CHECKPOINT characters before the one it holds in turn, and so on.
   */
  lastLine: BlockScan | null;
}

// How far apart the scans kept at line starts are, at least (`lastLine`):
// a rewrite that takes back more than the last line reads again at most
// about this much more than it took back.
const SCAN_CHECKPOINT = 256;

/** The latest of `scan` and the scans it keeps at line starts before it (`lastLine`) that read only the first `kept` characters; null for none. */
function keptScan(scan: BlockScan, kept: number): BlockScan | null {
  let found: BlockScan | null = scan;
  while (found && found.at > kept) found = found.lastLine;
  return found;
}

/**
 * How much marked may read from `top` to tell how a line reads there (raw
 * HTML running on, a table going on, a construct inside a list item or not),
 * beyond PART_SIZE: this many times the text the block scanner has read.
 * Where `top` stays at a block's start (a list no longer followed, a table's
 * rows), each such line would read the block again, the square of its length
 * in all; a block met past the bound is instead taken to run to the end of
 * the text and rendered whole, again only once it has grown by half
 * (`rendersAgain`).
 */
const TOP_READS = 2;

interface OpenCode {
  key: string;
  /** What closes a fenced block; null for an indented one. */
  closes: Closer | null;
  pieces: string[];
  /** Where the code's text starts, and where the text of each piece ends (after its line break). */
  start: number;
  ends: number[];
  /** Start of the code text not yet in a piece. */
  from: number;
  /** Start of the first line not yet looked at. */
  scan: number;
  /** For an indented block: the end of its last line with code (after its line break). */
  last: number;
}

// A line of an indented code block, and the indent taken off each of its lines.
const CODE_LINE = /^(?: {4}| {0,3}\t)/;
const CODE_INDENT = /^(?: {0,3}\t| {1,4})/gm;

/**
 * The code of the indented code block's lines `source` as the whole-text
 * rendering shows it: each line without its indent, and empty lines at the
 * end dropped, but for one not yet ended by a line break (marked keeps that
 * one when it holds more than the indent).
 */
function indentedCode(source: string): string {
  const lines = source.split('\n');
  let last = lines.length - 1;
  while (last >= 0 && BLANK.test(lines[last])) last -= 1;
  const kept = lines.length - last <= 2 ? lines : lines.slice(0, last + 1);
  return kept.join('\n').replace(CODE_INDENT, '').replace(/\n$/, '');
}

/** What is known of the growing block besides its scan and pieces: its last rendering, and what was found of it. */
interface Growing {
  tailFrom: number;
  tailBase: string;
  tailBlocks: string[];
  tailMore: string;
  tailVersion: number;
  tailTemplate: LinkTemplate | undefined;
  wholeBlock: number;
  itemless: number;
  uncut: { from: number; into: SplitKind | ''; searched: number };
  midTried: { from: number; length: number };
}

/**
 * Rendered HTML of finished blocks whose text has a label in brackets (a
 * definition found later may change how it reads), or that is to be
 * rendered again (`lateHtml`). Its text, the labels it
 * may use, the definitions it was rendered with, and where its HTML is: the
 * part (the open group's when that is the next part to be sealed) and in it
 * the block, or for a long block in pieces the piece (-1 for the first,
 * `pieces.length` for the rest).
 */
interface Use {
  source: string;
  labels: string[];
  /** The version of the definitions it was rendered with. */
  version: number;
  part: number;
  at: number;
  split?: Split;
  /** Taken back with its part (the text changed). */
  gone?: boolean;
  /** Its HTML with stand-in links for labels not yet defined, and the labels whose definitions changed since it was made. */
  template?: LinkTemplate;
  changed?: Set<string>;
  /** For a piece of a long block: whether it starts inside a line (its source then has the block's lead first). */
  mid?: boolean;
}

/**
 * HTML as marked writes it, not yet sanitised, with links to stand-in
 * addresses for labels not yet defined, and the start tag of each label's
 * stand-in link.
 */
interface LinkTemplate {
  raw: string;
  starts: Map<string, string>;
  /**
   * The sanitiser keeps the HTML with each stand-in link as a link without
   * an address as it is: filled with links it keeps too, it needs no
   * sanitising (nor the scan that finds that).
   */
  kept?: boolean;
}

/** The definition of `key` in `links`, if any. */
function linkOf(links: Definitions, key: string): Definitions[string] | undefined {
  return Object.hasOwn(links, key) ? links[key] : undefined;
}

/** One renderer per streamed answer; `parts` is called with each newer text. */
export class StreamedMarkdown {
  private source = '';
  private result: StreamPart[] = [];
  private sealed: StreamPart[] = [];
  /** Where the text of each sealed part ends. */
  private ends: number[] = [];
  private group: (StreamPart & { kind: 'html' }) | null = null;
  /** Characters of HTML in the group. */
  private groupSize = 0;
  /** Where the text of each block in the group ends. */
  private groupEnds: number[] = [];
  private pos = 0;
  private code: OpenCode | null = null;
  /** The code block closed last, as it was when its closing line was read. */
  private closedCode: OpenCode | null = null;
  private whole = false;
  private keys = 0;
  /**
   * The growing block as last shown: where it starts, the text rendered, its
   * HTML, and the plain text shown after it.
   */
  private tailFrom = -1;
  private tailBase = '';
  private tailBlocks: string[] = [];
  private tailMore = '';
  /** The version of the definitions the growing block was last rendered with, and its HTML's template. */
  private tailVersion = 0;
  private tailTemplate: LinkTemplate | undefined;
  /** Whether the text given last is the whole answer. */
  private final = false;
  /** The whole text as last rendered, when it is rendered whole. */
  private wholeBase = '';
  private wholeHtml = '';
  /** The long block at `pos` kept in pieces. */
  private split: Split | null = null;
  /** Start of a long block found not to go into pieces: rendered whole. */
  private wholeBlock = -1;
  /** Start of a list whose first item's text does not go into pieces. */
  private itemless = -1;
  /**
   * A long block with no line yet to cut it at: where it starts, its kind,
   * and where the look for such a line starts next, so that each line is
   * looked at about once however often the block grows.
   */
  private uncut = { from: -1, into: '' as SplitKind | '', searched: 0 };
  /** The length the long block at `from` had when its first piece was last looked for inside a line in vain. */
  private midTried = { from: -1, length: 0 };
  /** Finished blocks not yet rendered: rendered together, once. */
  private batch = '';
  /** Where the batch starts, and where each of its blocks ends, in the text. */
  private batchFrom = 0;
  private batchEnds: number[] = [];
  /** The labels without a definition that the batch's blocks mention ('' for none). */
  private batchWaits = '';
  /** Definitions found in finished blocks, the first of each label, and the block each is in. */
  private links: Definitions = Object.create(null);
  private linkAt = new Map<string, number>();
  /**
   * Each label defined and where, in the order they were taken (that of the
   * text; an entry whose label was forgotten since stays): a rewrite forgets
   * those it took back from the end, not by looking at every definition.
   */
  private linkOrder: [string, number][] = [];
  /**
   * `links` is changed in place: its version (one more at each change), and
   * what each label reads as from each version on. A rendered block keeps
   * the version it was rendered with, not a copy of every definition, which
   * would cost the square of their number.
   */
  private linksVersion = 0;
  private linkPast = new Map<string, { from: number; link: Definitions[string] | undefined }[]>();
  /** The finished blocks that mention a label, in the order of the text. */
  private uses: Use[] = [];
  /**
   * For each label, the uses that mention it and were not marked stale for
   * a change of its definition since they were rendered (under ANY_LABEL,
   * those not marked for a label not looked for): a definition changed again
   * and again, as when a rewrite takes it back at every step, looks only at
   * the uses rendered since, not at every use each time.
   */
  private unmarked = new Map<string, Set<Use>>();
  /** Uses rendered with another definition of a label they mention than the one known now. */
  private stale = new Set<Use>();
  /** The characters of text of the stale uses. */
  private staleSize = 0;
  /**
   * The start of a long block in pieces to take in again for a definition
   * (its pieces no longer render apart as the block does); -1 for none.
   */
  private relink = -1;
  /** The length of the text when blocks were last rendered again for a definition. */
  private relinkedAt = 0;
  /** Definitions taken from the last block when the answer was finished, and that answer. */
  private tailDefs: string[] = [];
  private tailFor = '';
  /** The stand-in address of each label rendered before its definition, and the uses whose HTML holds stand-in links. */
  private standIns = new Map<string, string>();
  private waiting = new Set<Use>();
  /** Where the look for the end of the block at `pos` stopped for want of text. */
  private scan: BlockScan | null = null;
  /**
   * The block finished last, as it was found while it grew (where its scan
   * stopped, its pieces) with the definitions known then: a rewrite that
   * takes back the line that finished it takes it up again from there.
   */
  private finishedBlock: { scan: BlockScan; split: Split | null; version: number; growing: Growing } | null = null;
  /** The characters of text the block scanner has read, and those marked has read from `top` for it (`TOP_READS`). */
  private scanned = 0;
  private topReads = 0;

  /**
   * The parts of `text`, which extends the text given before (else all starts
   * again). With `final` (the whole answer), every part is rendered exactly as
   * the whole text renders; before it, a long growing block may be shown as
   * last rendered with the text since after it (`rendersAgain`).
   */
  parts(text: string, final = false): StreamPart[] {
    if (text === this.source && final === this.final && this.result.length > 0) return this.result;
    if (!text.startsWith(this.source)) this.rewind(commonLength(text, this.source));
    this.source = text;
    this.final = final;
    if (!this.whole) this.advance(text);
    if (this.whole) {
      this.result = text ? [this.wholePart(text)] : [];
      return this.result;
    }
    const out = this.sealed.slice();
    if (this.group) out.push(this.group);
    if (this.code?.closes) {
      // Shown as the whole-text rendering shows an unclosed block: without its
      // last line break, and without a closing line that lacks its own.
      let rest = text.slice(this.code.from);
      const lastBreak = rest.lastIndexOf('\n');
      const partial = rest.slice(lastBreak + 1);
      if (partial && this.code.closes(partial)) rest = rest.slice(0, Math.max(0, lastBreak));
      else if (rest.endsWith('\n')) rest = rest.slice(0, -1);
      out.push({ kind: 'code', key: this.code.key, pieces: this.code.pieces, rest });
    } else if (this.code) {
      const { key, pieces } = this.code;
      const rest = indentedCode(text.slice(this.code.from));
      // No code after the last piece (the text was taken in again from
      // there): that piece is the rest.
      if (rest !== '') out.push({ kind: 'code', key, pieces, rest });
      else if (pieces.length > 0) out.push({ kind: 'code', key, pieces: pieces.slice(0, -1), rest: pieces.at(-1)! });
    } else if (this.pos < text.length) {
      out.push(this.tail(text.slice(this.pos)));
    }
    this.result = out;
    return out;
  }

  /**
   * The parts of the finished answer `text`, taken in from the text given
   * last in steps of RENDER_STEP, as if it had streamed, then exactly: its
   * long blocks go into pieces as a streamed answer's do, and the work stays
   * linear in its length whatever its shape. For an answer shown at once.
   */
  finished(text: string): StreamPart[] {
    for (let step = nextStep(text, this.source); step !== text; step = nextStep(text, step)) this.parts(step);
    return this.parts(text, true);
  }

  /**
   * Whether `text` extends the text given last by at most one step, and at
   * most a step's worth of blocks wait to be rendered again for a definition
   * (a definition in the text not yet taken in is taken in first).
   */
  near(text: string): boolean {
    if (!this.within(text) || this.staleSize > RENDER_STEP) return false;
    return !DEFINITION.test(text.slice(Math.min(this.pos, this.source.length))) || (text === this.source && !this.tailUntaken(text));
  }

  /** Whether the last block of `text`, taken in whole, holds definitions not yet applied to the blocks before it (as finishing it will). */
  private tailUntaken(text: string): boolean {
    return this.tailFor !== text && !this.code && this.pos < text.length && DEFINITION.test(text.slice(this.pos));
  }

  private within(text: string): boolean {
    return text.length - this.source.length <= RENDER_STEP && text.startsWith(this.source);
  }

  /**
   * Takes in the next step of `text` (see `finished`), or renders again a
   * step's worth of the blocks that wait for a definition; true once `near`
   * it.
   */
  stepTowards(text: string): boolean {
    if (!this.within(text)) this.parts(nextStep(text, this.source));
    else if (this.near(text)) return true;
    else if (text !== this.source) this.parts(text);
    else if (this.tailUntaken(text)) this.takeTail(text);
    else this.renderStale(RENDER_STEP);
    return this.near(text);
  }

  /**
   * The stable parts: the first this many parts of every later result stay
   * as they are, unless a later text changes them (it does not extend this
   * one), or defines a label that they use: such a part is replaced by one
   * with the same key.
   */
  get stable(): number {
    return this.sealed.length;
  }

  /** The text rendered whole (a draft line in a code block changes how all of it reads), under the same bound as a growing block. */
  private wholePart(text: string): StreamPart {
    const key = 'whole';
    if (this.wholeBase && text.startsWith(this.wholeBase) && !rendersAgain(this.wholeBase.length, text.length, this.final)) {
      return { kind: 'html', key, blocks: [this.wholeHtml], after: text.slice(this.wholeBase.length) };
    }
    // Rewritten near its end, only what the rewrite kept is rendered.
    const base = this.final ? text : this.rewritten(text, this.wholeBase);
    this.wholeBase = base;
    this.wholeHtml = renderMarkdown(base);
    const after = text.slice(base.length);
    return after ? { kind: 'html', key, blocks: [this.wholeHtml], after } : { kind: 'html', key, blocks: [this.wholeHtml] };
  }

  /**
   * The growing block, rendered again unless it is still one line of plain
   * text, the new text only lengthens its last paragraph, or it is long and
   * has not grown enough since it was last rendered (`rendersAgain`).
   */
  private tail(source: string): StreamPart {
    const split = this.splitPart(source);
    if (split) return split;
    const key = `tail-${this.keys}`;
    const same = this.tailFrom === this.pos;
    if (same ? this.tailBase === '' && this.onlyLengthened(source) : plainParagraph(source)) {
      if (!same || this.tailBase !== '') this.tailBlocks = [EMPTY_PARAGRAPH];
      this.show('', this.tailBlocks, source);
      return { kind: 'html', key, blocks: this.tailBlocks, more: source };
    }
    // Stand-in links are rendered again as they read once the answer is finished.
    if (same && this.tailBase !== '' && source.startsWith(this.tailBase) && !(this.final && this.tailTemplate)) {
      const more = source.slice(this.tailBase.length);
      if (this.onlyLengthened(more)) {
        this.tailMore = more;
        return { kind: 'html', key, blocks: this.tailBlocks, more };
      }
      if (!rendersAgain(this.tailBase.length, source.length, this.final)) {
        this.tailMore = '';
        return { kind: 'html', key, blocks: this.tailBlocks, after: more };
      }
    }
    const base = same && !this.final ? this.rewritten(source, this.tailBase) : source;
    // Its own definitions are not known yet: a block holding one gets no stand-ins.
    const made = this.render(base, !this.final && !DEFINITION.test(base));
    this.show(base, [made.html], '', made.template);
    this.tailVersion = this.linksVersion;
    const after = source.slice(base.length);
    return after ? { kind: 'html', key, blocks: this.tailBlocks, after } : { kind: 'html', key, blocks: this.tailBlocks };
  }

  /** The long block at `pos` (all of it there is so far) in pieces, or null to render it whole. */
  private splitPart(source: string): StreamPart | null {
    // A block whose end is no longer looked for may hold later blocks.
    if (this.scan?.pos === this.pos && this.scan.open) return null;
    let split = this.split?.from === this.pos ? this.split : null;
    if (!split) {
      if (source.length < PART_SIZE || this.wholeBlock === this.pos) return null;
      split = this.startSplit(source);
      if (!split) return null;
      this.split = split;
    }
    const part = this.regrowSplit(split, source, this.final);
    if (!part) {
      // A list whose item's text no longer goes into pieces, not yet cut as a
      // list, may still be once it has a second item.
      const uncut = split.item && this.split === split;
      this.split = null;
      if (!uncut) this.wholeBlock = this.pos;
    }
    return part;
  }

  /**
   * `growSplit`, and for a tight list that turned loose (which changes how
   * every item reads) the list cut again as a loose one, once; for the text
   * of a list's first item that another item (or a line outside it) ended,
   * the list cut again as a list, once.
   */
  private regrowSplit(split: Split, source: string, final: boolean): StreamPart | null {
    const part = this.growSplit(split, source, final);
    if (part) return part;
    if (split.item) {
      // The item's text ended: the list is cut as a list, if it can be yet.
      this.itemless = this.pos;
      const list = this.startSplit(source);
      if (!list) return null;
      this.split = list;
      return this.regrowSplit(list, source, final);
    }
    if (!split.turnedLoose) return null;
    const loose = this.startSplit(source);
    if (!loose?.loose) return null;
    this.split = loose;
    return this.growSplit(loose, source, final);
  }

  /** Cuts the first piece off a long block; null when it does not go into pieces (yet). */
  private startSplit(source: string): Split | null {
    const shape = splitShape(source);
    if (!shape) return null;
    const known = this.uncut.from === this.pos && this.uncut.into === shape.into ? this.uncut.searched : 0;
    // Not before the line still arriving: the first piece would read as it
    // does only while that line does, and one cut again after a rewrite of
    // that line would hold nearly all of the block.
    const cut = pieceCut(source, shape, known);
    // A draft's first piece holds at least its first line of text.
    if (cut === 0 || (shape.draft && cut === source.indexOf('\n') + 1)) {
      // A list with no second item yet: its item's text may go into pieces.
      const item = shape.into === 'list' && shape.quoted === 0 && this.itemless !== this.pos ? this.itemSplit(source, known) : null;
      // The last line may still become one that starts a piece.
      this.uncut = { from: this.pos, into: shape.into, searched: Math.max(0, source.lastIndexOf('\n')) };
      if (item || shape.into !== 'paragraph') return item;
      // A paragraph of one long line (so far) is cut inside it; a draft's
      // after its first line.
      const text = shape.draft ? source.indexOf('\n') + 1 : shape.heading ? HEADING.exec(source)![0].length : 0;
      return shape.draft && text === 0 ? null : this.midSplit(shape, source, text);
    }
    // A first piece past the bound (no line to cut at before) costs its
    // length: where the block is rendered whole, it is cut only under the
    // bound of rendering that again, so text that turns it into pieces and
    // back at every step (an item's text that a rewrite gives another item)
    // does not cost the block's length each time.
    if (cut > PIECE_MOST && this.tailFrom === this.pos && this.tailBase !== '' && !rendersAgain(this.tailBase.length, source.length, this.final)) return null;
    const split = this.cutSplit(shape, source, cut);
    if (!split) this.wholeBlock = this.pos;
    return split;
  }

  /**
   * The text of a list's only item in pieces (`itemShape`), its lines looked
   * at from the line break at `known`; null when it is not (yet), and from
   * then on when its first piece is not an item's text.
   */
  private itemSplit(source: string, known: number): Split | null {
    const shape = itemShape(source);
    const cut = shape ? pieceCut(source, shape, known) : 0;
    if (cut === 0) return shape && this.midSplit(shape, source, shape.item!);
    const split = this.cutSplit(shape!, source, cut);
    if (!split) this.itemless = this.pos;
    return split;
  }

  /**
   * The long block `source` of the kind `shape` tells (a paragraph), its
   * first piece cut inside its last line after `from` (`midCut`); null when
   * it cannot be, looked for again only once the block has grown by the
   * fraction a growing block is rendered again at.
   */
  private midSplit(shape: NonNullable<ReturnType<typeof splitShape>>, source: string, from: number): Split | null {
    const tried = this.midTried.from === this.pos ? this.midTried.length : 0;
    if (!rendersAgain(tried, source.length, this.final)) return null;
    const cut = midCut(source, from);
    const split = cut > 0 ? this.cutSplit(shape, source, cut) : null;
    if (!split) {
      this.midTried = { from: this.pos, length: source.length };
      return null;
    }
    return split;
  }

  /** The long block `source` of the kind `shape` tells, its first piece cut off at `cut`; null when it does not fit. */
  private cutSplit(shape: NonNullable<ReturnType<typeof splitShape>>, source: string, cut: number): Split | null {
    const { quoted } = shape;
    const unfit = shape.lazy || shape.draft || shape.item ? source.slice(0, cut).includes('\t') : quoted > 0 && unmarkedLine(source.slice(0, cut), quoted, true);
    if (unfit) return null;
    // A paragraph's piece after an empty line (in quotations: a line of marks) would start another paragraph.
    if (shape.into === 'paragraph' && source[cut - 1] === '\n' && QUOTED_BLANK_LINE.test(source.slice(source.lastIndexOf('\n', cut - 2) + 1, cut - 1))) return null;
    // A list with an empty line between items is loose: every item reads as
    // a paragraph, so its pieces are rendered loose too.
    const blank = blankInside(source, quoted, this.final);
    const loose = blank && shape.into === 'list';
    // Loose only through a line still arriving, or through an empty line
    // that does not make it loose (in an item's code): rendered whole, and
    // not kept as loose (see `growSplit`).
    if (loose && !readsLoose(source, quoted)) return null;
    const made = this.headHtml(shape, followedPiece(shape, source.slice(0, cut)), loose, blank);
    if (!made) return null;
    const looseAt = loose ? this.pos + source.lastIndexOf('\n') + 1 : undefined;
    return { from: this.pos, key: this.key(), ...shape, ...made, loose, looseAt, pieces: [], headEnd: this.pos + cut, ends: [], cut: this.pos + cut, midTried: 0, restSource: '', rest: '', searched: 0, tried: 0 };
  }

  /**
   * The HTML of the first piece `first` of a long block of the kind `shape`
   * tells: the element in its quotations (`head`), the element (`headInner`),
   * a table's HTML up to its body, and the number of quotations; null when it
   * is not one element of that kind (or, `blank`, a block with an empty
   * line in it that is not a loose list nor a paragraph in quotations).
   */
  private headHtml(
    shape: Pick<Split, 'into' | 'quoted' | 'lazy' | 'item' | 'heading' | 'dummy'>,
    first: string,
    loose: boolean,
    blank = false,
  ): Pick<Split, 'head' | 'headInner' | 'thead' | 'quoted'> | null {
    let { quoted } = shape;
    let head: string;
    let outer = '';
    if ((shape.into === 'list' || quoted > 0 || shape.lazy || shape.item) && DEFINITION.test(first)) {
      // A definition in a list item or a quotation applies to the other pieces too.
      return null;
    } else if (shape.heading) {
      const html = renderMarkdown(first, this.known);
      const text = headingText(html, shape.heading);
      return text !== null && closedInline(text) ? { head: html, headInner: text, thead: '', quoted: 0 } : null;
    } else if (shape.item) {
      // The list, kept as rendered; its item's text is the paragraph.
      if (blank) return null;
      const list = renderMarkdown(first, this.known);
      const text = ONE_ITEM.exec(list)?.[2];
      return text !== undefined && closedInline(text) ? { head: list, headInner: text, thead: '', quoted: 0 } : null;
    } else if (shape.lazy) {
      // The quotations and any blocks before the paragraph, kept as rendered.
      outer = renderMarkdown(first, this.known);
      quoted = paragraphDepth(outer);
      head = quoted > 0 ? outer.slice(outer.lastIndexOf(PARAGRAPH_OPEN), outer.length - QUOTE_CLOSE.length * quoted) : '';
    } else {
      head =
        (loose ? looseList(shape.dummy, first, quoted, this.known) : blank ? '' : unquote(renderMarkdown(first, this.known), quoted)) ??
        '';
    }
    let thead = '';
    let fits: boolean;
    if (shape.into === 'paragraph') {
      fits = head.startsWith(PARAGRAPH_OPEN) && head.indexOf(PARAGRAPH_END) === head.length - PARAGRAPH_END.length;
      fits &&= closedInline(head);
    } else if (shape.into === 'list') {
      fits = oneList(head);
    } else {
      thead = head.slice(0, head.indexOf(TABLE_BODY));
      fits = thead.startsWith('<table>') && head.endsWith(TABLE_END) && head.indexOf('</table>') === head.length - 9;
    }
    if (!fits) return null;
    return { head: outer || QUOTE_OPEN.repeat(quoted) + head + QUOTE_CLOSE.repeat(quoted), headInner: head, thead, quoted };
  }

  /**
   * The HTML that a piece of a split block adds inside its element; null when
   * the piece does not render as one element of the block's kind. A piece
   * that starts inside a line (`mid`, its lead before it) goes on with that
   * line; any other of a paragraph starts a line.
   */
  private pieceHtml(split: Split, source: string, mid = false): string | null {
    // A definition in a list item or a quotation applies to the other pieces too.
    if ((split.into === 'list' || split.quoted > 0 || split.lazy || split.item) && DEFINITION.test(source)) return null;
    let text = split.prefix + source;
    if (split.heading) {
      // A heading is one line, each piece going on with it: rendered as the
      // heading's text after a letter then taken off, so that its end reads
      // as the heading's does (its closing marks and spaces dropped).
      const line = source.replace(TRAILING_BLANK_LINES, '');
      if (line.includes('\n')) return null;
      const heading = headingText(renderMarkdown(`${'#'.repeat(split.heading)} x${line}`, this.known), split.heading);
      return heading?.startsWith('x') ? heading.slice(1) : null;
    }
    if (split.item) {
      // Each line goes on in the item only with its indent (empty lines after it only end the item).
      const indent = ' '.repeat(split.item);
      const lines = source.replace(TRAILING_BLANK_LINES, '').split('\n');
      // marked's list reader takes a line of white space of any kind (a no-break space) for an empty one.
      const fits = (line: string) => line.startsWith(indent) && line.trim() !== '';
      if (source.includes('\t') || !lines.every(fits)) return null;
      // Read in its list, an item's text ends differently from a paragraph's:
      // white space other than spaces at its end (a no-break space) is put
      // out of the list, and a block tag alone on its last line at the end of
      // the text is raw HTML. Such a text is rendered in its list.
      if (OTHER_SPACE_AT_END.test(source) || OPEN_TAG_LINE.test(lines.at(-1)!.slice(split.item).trimEnd())) return null;
      // The item's text ends without the spaces after its last line.
      text = lines.map((line) => line.slice(split.item)).join('\n').trimEnd();
    } else if (split.draft) {
      const quoted = draftQuote(source);
      if (quoted === null) return null;
      text = quoted;
    } else if (split.lazy) {
      // Empty lines after it only end the paragraph.
      const lines = source.replace(TRAILING_BLANK_LINES, '').split('\n').map((line) => remarked(line, split.quoted));
      if (lines.includes(null)) return null;
      text = lines.join('\n');
    }
    const html = split.loose
      ? looseList(split.dummy, source, split.quoted, this.known)
      : unquote(renderMarkdown(text, this.known), split.quoted);
    if (html === null) return null;
    if (split.into === 'paragraph') {
      const one = html.startsWith(PARAGRAPH_OPEN) && html.indexOf(PARAGRAPH_END) === html.length - PARAGRAPH_END.length;
      const inner = html.slice(PARAGRAPH_OPEN.length, -PARAGRAPH_END.length);
      return one ? (mid ? inner : `${LINE_BREAK}${inner}`) : null;
    }
    if (split.into === 'list') {
      const same = oneList(html) && html.slice(0, 3) === split.headInner.slice(0, 3);
      return same ? html.slice(html.indexOf('>') + 1, html.lastIndexOf('</')) : null;
    }
    const body = html.indexOf(TABLE_BODY);
    const same = body >= 0 && plainQuotes(html.slice(0, body)) === plainQuotes(split.thead);
    const one = same && html.endsWith(TABLE_END) && html.indexOf('</table>') === html.length - 9;
    return one ? html.slice(body + TABLE_BODY.length, -TABLE_END.length) : null;
  }

  /**
   * The split block with its text up to date; null when it must be rendered
   * whole. A growing piece with no line to cut it at is a growing block like
   * any other: rendered again only as `rendersAgain` says, unless `final`.
   */
  private growSplit(split: Split, source: string, final: boolean): StreamPart | null {
    // A piece that starts inside a line reads as a line of the block with its lead.
    let inside = insideLine(source, split.cut - split.from);
    let lead = inside ? leadOf(split) : '';
    let rest = lead + source.slice(split.cut - split.from);
    // Only the text not looked at before can hold a new empty line, or a
    // line without the quotation's marks.
    const seen = split.restSource && rest.startsWith(split.restSource) ? split.restSource : '';
    const known = lastLineBefore(seen.slice(0, seen.lastIndexOf('\n') + 1));
    if (!split.loose && blankInside(rest.slice(known), split.quoted, final)) {
      // Loose only through a line still arriving (read whole as the answer is
      // finished): rendered whole now, and not kept as a loose list, since
      // that line may yet turn out no item.
      split.turnedLoose = split.into === 'list' && blankInside(rest.slice(known), split.quoted, false) && readsLoose(source, split.quoted);
      return null;
    }
    const added = rest.slice(known && known + 1).replace(TRAILING_BLANK_LINES, '');
    if (split.lazy || split.draft || split.item ? added.includes('\t') : split.quoted > 0 && unmarkedLine(added, split.quoted, final)) return null;
    // Cut while it is long: a step that brings much text makes several pieces.
    while (rest.length >= PART_SIZE) {
      let found = pieceCut(rest, split, split.searched, split.tried);
      // A paragraph with no line to cut at (one long line) is cut inside
      // its last line, looked for again only once the piece has grown by the
      // fraction a growing block is rendered again at.
      const mid = found === 0 && split.into === 'paragraph' && rendersAgain(split.midTried, rest.length, final);
      if (mid) found = midCut(rest, lead.length);
      // A piece that left marks open is tried again only once it has grown
      // by that fraction.
      const cut = found > 0 && (mid || rendersAgain(split.tried, found, final)) ? found : 0;
      const piece = cut > 0 ? this.pieceHtml(split, followedPiece(split, rest.slice(0, cut)), inside) : '';
      if (piece === null) return null;
      if (piece !== '' && (split.into !== 'paragraph' || closedInline(piece))) {
        split.pieces = [...split.pieces, piece];
        split.cut += cut - lead.length;
        split.ends = [...split.ends, split.cut];
        inside = mid;
        lead = mid ? leadOf(split) : '';
        rest = lead + rest.slice(cut);
        split.restSource = '';
        split.rest = '';
        split.searched = 0;
        split.tried = 0;
        split.midTried = 0;
      } else {
        if (mid) split.midTried = rest.length;
        else if (piece !== '') split.tried = cut;
        // The last line may still become one that starts a piece.
        split.searched = Math.max(0, rest.lastIndexOf('\n'));
        break;
      }
    }
    // A loose list's line still arriving, or any block's after an empty line,
    // may be the start of what follows the block, and a quoted paragraph's
    // may not have all its marks yet, nor a list item's its indent: it is
    // shown as text until it is whole.
    // A line that goes on from an earlier piece is no such line.
    const lineStart = rest.lastIndexOf('\n') + 1;
    const pending = (split.loose || split.lazy || split.item || LINE_AFTER_BLANK.test(rest)) && !(inside && lineStart === 0);
    const whole = pending && !final ? rest.slice(0, lineStart) : rest;
    let after = rest.slice(whole.length);
    if (whole !== split.restSource) {
      const stale = split.restSource !== '' && whole.startsWith(split.restSource) && !rendersAgain(split.restSource.length, whole.length, final);
      if (stale) {
        after = whole.slice(split.restSource.length) + after;
      } else {
        let shown = final ? whole : this.rewritten(whole, split.restSource);
        let html = shown === '' ? '' : this.pieceHtml(split, shown, inside);
        if (html === null && shown !== whole) html = this.pieceHtml(split, (shown = whole), inside);
        if (html === null) return null;
        split.restSource = shown;
        split.rest = html;
        after = whole.slice(shown.length) + after;
      }
    }
    const part: StreamPart = { kind: 'split', key: split.key, into: split.into, head: split.head, pieces: split.pieces, rest: split.rest, after: after || undefined };
    // The text of a list's item is inside the list.
    const around = split.item ? 1 : split.quoted;
    if (around > 0) part.quoted = around;
    return part;
  }

  /**
   * What of the growing block (or of its growing piece) `source` to render,
   * given the text `last` rendered of it before: all of it, but when a
   * rewrite took back part of `last` from a long one, only what the rewrite
   * kept of it, the rest shown as text after it (until it has grown by the
   * fraction it is rendered again at). A text rewritten near its end at
   * every step is then not rendered whole each time.
   */
  private rewritten(source: string, last: string): string {
    if (last === '' || source.length < PART_SIZE || source.startsWith(last)) return source;
    let kept = commonLength(source, last);
    if (kept > 0 && isLowSurrogate(source.charCodeAt(kept))) kept -= 1;
    return kept > 0 ? source.slice(0, kept) : source;
  }

  /**
   * Whether `more`, the text after the growing block's text last rendered
   * (all of it, for a paragraph of plain text shown as text), only lengthens
   * its last paragraph (`plainParagraph`, `onlyLengthens`). What was found so
   * before (`tailMore`) is not read again: a line of plain words that keeps
   * growing is read once.
   */
  private onlyLengthened(more: string): boolean {
    const seen = this.tailMore;
    if (seen === '' || !more.startsWith(seen)) {
      return this.tailBase === '' ? plainParagraph(more) : onlyLengthens(this.tailBase, this.tailBlocks[0], more);
    }
    const added = more.slice(seen.length);
    // A "www." may start in what was seen (after a space in the block's text, if at all).
    const before = seen.length >= 3 || this.tailBase === '' ? seen.slice(-3) : this.tailBase.slice(-3) + seen;
    return PLAIN_MORE.test(added) && !WWW.test(before + added);
  }

  /** What is known of the growing block now, kept with it when it is finished (`finishedBlock`). */
  private growing(): Growing {
    const { tailFrom, tailBase, tailBlocks, tailMore, tailVersion, tailTemplate, wholeBlock, itemless, uncut, midTried } = this;
    return { tailFrom, tailBase, tailBlocks, tailMore, tailVersion, tailTemplate, wholeBlock, itemless, uncut, midTried };
  }

  private show(base: string, blocks: string[], more: string, template?: LinkTemplate) {
    this.tailTemplate = template;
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
    // (A last line of blanks still arriving was shown in the paragraph; once
    // whole, it is not.)
    if (source.startsWith(shown) && ONLY_BREAKS.test(source.slice(shown.length)) && html.endsWith(PARAGRAPH_END) && !PARTIAL_BLANK_LINE.test(shown)) {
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

  private seal(part: StreamPart, end: number) {
    this.sealed.push(part);
    this.ends.push(end);
  }

  /**
   * Takes back what was taken in of the text past its first `kept`
   * characters, which a newer text changes: the finished blocks that end
   * within them with the line after them (which ended them) whole there, and
   * the code block or long block still growing up to its pieces that do,
   * stay as they are; the rest is taken in again.
   */
  private rewind(kept: number, relink = false) {
    // Blocks still to render again for a definition stay so, unless they
    // are taken in again anyway.
    const pending = relink ? -1 : this.relink;
    this.relink = -1;
    // Taken in as far as the line that turned the text whole (which stopped
    // the taking in), the text is taken back as any text is: taken in again
    // from where it changed, it turns whole again if that line is kept.
    this.whole = false;
    const within = (ends: number[]) => {
      let n = ends.length;
      while (n > 0 && ends[n - 1] > kept) n -= 1;
      return n;
    };
    // A finished block ended where the line after it began another block:
    // it reads as it did only while that line is whole in the kept text.
    const decided = (ends: number[]) => {
      let n = ends.length;
      while (n > 0 && !this.wholeLineAt(ends[n - 1], kept)) n -= 1;
      return n;
    };
    const moved = kept < this.pos || (this.pos > 0 && !this.wholeLineAt(this.pos, kept));
    // Whether what was known of the growing block is lost with it.
    let lost = false;
    if (moved) {
      const batch = decided(this.batchEnds);
      this.batch = batch === 0 ? '' : this.batch.slice(0, this.batchEnds[batch - 1] - this.batchFrom);
      this.batchEnds = this.batchEnds.slice(0, batch);
      const group = decided(this.groupEnds);
      if (this.group && group < this.groupEnds.length) {
        const blocks = this.group.blocks.slice(0, group);
        this.group = group === 0 ? null : { ...this.group, blocks };
        this.groupSize = blocks.reduce((size, html) => size + html.length, 0);
        this.groupEnds = this.groupEnds.slice(0, group);
      }
      const sealed = decided(this.ends);
      this.sealed = this.sealed.slice(0, sealed);
      this.ends = this.ends.slice(0, sealed);
      this.keepUses();
      this.pos = this.batchEnds.at(-1) ?? this.groupEnds.at(-1) ?? this.ends.at(-1) ?? 0;
      this.code = null;
      // The block finished last, taken back with the line that finished it,
      // is taken up where its scan stopped, with its pieces that still read
      // as they did: a line after it taken back at every step does not have
      // it read and rendered again from its start each time.
      const back = this.finishedBlock?.scan.pos === this.pos && this.finishedBlock.version === this.linksVersion ? this.finishedBlock : null;
      this.finishedBlock = null;
      this.scan = back && keptScan(back.scan, kept);
      this.split = back?.split ? this.keptSplit(back.split, kept) : null;
      // Its last rendering too, and what was found of it, checked below as
      // for a block that did not finish.
      if (back) Object.assign(this, back.growing);
      else this.tailFrom = -1;
      lost = !back;
      // So is the code block closed last, taken back with its closing line,
      // while its opening line is kept: it is open again, with its pieces.
      const closed = this.closedCode;
      if (!back && closed && this.pos <= closed.start && closed.start <= kept) {
        this.code = closed;
        this.pos = closed.start;
      }
    } else {
      if (this.split) this.split = this.keptSplit(this.split, kept);
      this.scan = this.scan && keptScan(this.scan, kept);
    }
    this.closedCode = null;
    const code = this.code;
    if (code) {
      const n = within(code.ends);
      const at = code.ends[n - 1] ?? code.start;
      this.code = { ...code, pieces: code.pieces.slice(0, n), ends: code.ends.slice(0, n), from: at, scan: at, last: at };
    }
    // What was found of the growing block holds while the text it was found
    // in is kept: a block rewritten at its end at every step is not looked
    // at again from its start each time. (Rendering a block whole that might
    // now go into pieces only costs more.)
    if (lost || this.wholeBlock !== this.pos) this.wholeBlock = -1;
    if (lost || this.itemless !== this.pos) this.itemless = -1;
    // Lines looked at for a cut stay so while the line after them is whole too
    // (the last line looked at was still arriving, and is looked at again):
    // past the kept text, those before its last whole line stay.
    if (lost || this.uncut.from !== this.pos) this.uncut = { from: -1, into: '', searched: 0 };
    else if (!this.wholeLineAt(this.pos + this.uncut.searched + 1, kept)) {
      const last = this.source.lastIndexOf('\n', kept - 1);
      const before = last > this.pos ? this.source.lastIndexOf('\n', last - 1) : -1;
      this.uncut = before > this.pos ? { ...this.uncut, searched: Math.min(this.uncut.searched, before - this.pos) } : { from: -1, into: '', searched: 0 };
    }
    if (lost || this.midTried.from !== this.pos) this.midTried = { from: -1, length: 0 };
    // Rendering again for a definition keeps what is known of the text.
    if (!relink) this.forgetLinks(this.pos);
    if (pending >= 0 && pending < this.pos && (this.relink < 0 || pending < this.relink)) this.relink = pending;
  }

  /** Forgets the uses whose parts were taken back: the last ones. */
  private keepUses() {
    const open = this.group?.blocks.length ?? 0;
    const kept = (use: Use) => use.part < this.sealed.length || (use.part === this.sealed.length && !use.split && use.at < open);
    while (this.uses.length > 0 && !kept(this.uses.at(-1)!)) {
      const use = this.uses.pop()!;
      use.gone = true;
      for (const label of [...use.labels, ANY_LABEL]) this.unmarked.get(label)?.delete(use);
      this.waiting.delete(use);
      if (this.stale.delete(use)) this.staleSize -= use.source.length;
    }
  }

  /** The labels without a definition yet that `source` mentions, other than inline links' texts, in one string. */
  private waitsFor(source: string): string {
    if (!source.includes('[')) return '';
    const labels = new Set<string>();
    for (const m of source.matchAll(BRACKETED_NOT_INLINE)) {
      const key = labelKey(m[1]);
      if (!Object.hasOwn(this.links, key)) labels.add(key);
    }
    return [...labels].sort().join('\n');
  }

  /** Notes the HTML just made of `source` when it mentions a label, or is to be rendered again (`always`). */
  private noteUse(source: string, version: number, part: number, at: number, split?: Split, template?: LinkTemplate, mid = false, always = false): Use | undefined {
    if (!always && !source.includes('[')) return undefined;
    const use: Use = { source, labels: labelsIn(source), version, part, at, split, template, mid };
    if (template) this.waiting.add(use);
    this.uses.push(use);
    this.watch(use);
    return use;
  }

  /** Notes `use`, just rendered, as not marked for any label (`unmarked`). */
  private watch(use: Use) {
    for (const label of [...use.labels, ANY_LABEL]) {
      const uses = this.unmarked.get(label);
      if (uses) uses.add(use);
      else this.unmarked.set(label, new Set([use]));
    }
  }

  /**
   * Marks the uses of `key` rendered with another definition of it than the
   * one known now; each is looked at again for `key` once rendered again.
   */
  private relinked(key: string) {
    const any = notLookedFor(key);
    const uses = this.unmarked.get(any ? ANY_LABEL : key);
    if (!uses) return;
    const link = linkOf(this.links, key);
    for (const use of uses) {
      if (this.linkThen(use.version, key) === link) continue;
      uses.delete(use);
      // Not looked for: any later such label would not be noted, so the
      // use is rendered again whole rather than filled in.
      if (use.template) (use.changed ??= new Set()).add(any ? '' : key);
      if (this.stale.has(use)) continue;
      this.stale.add(use);
      this.staleSize += use.source.length;
    }
  }

  private relinkPending(): boolean {
    return this.stale.size > 0 || this.relink >= 0;
  }

  /**
   * Whether the stale uses (and a long block from `relink` on) are rendered
   * again now: always for the whole answer, and while it streams once the
   * text has grown since they last were by at least half what it costs
   * (then at most a step's worth of them). However many definitions arrive
   * for labels used early, that work is then at most twice the answer's
   * length; until then those blocks show the link as text.
   */
  private relinkDue(text: string): boolean {
    const cost = this.staleSize + (this.relink >= 0 ? text.length - this.relink : 0);
    return this.final || cost <= (text.length - this.relinkedAt) / REGROW;
  }

  /**
   * Renders the stale uses again, each in its part, which is replaced (with
   * the same key); a long block whose piece no longer renders as one element
   * of its kind is taken in again.
   */
  private applyRelink(text: string) {
    this.relinkedAt = text.length;
    this.renderStale(this.final ? Infinity : RENDER_STEP);
    if (this.relink >= 0) this.rewind(this.relink, true);
  }

  /** Renders again stale uses of about `budget` characters of text in all. */
  private renderStale(budget: number) {
    let done = 0;
    for (const use of this.stale) {
      if (done >= budget) break;
      this.stale.delete(use);
      this.staleSize -= use.source.length;
      done += this.fills(use) ? use.source.length * FILL_COST : use.source.length;
      if (!this.renderAgain(use) && (this.relink < 0 || use.split!.from < this.relink)) this.relink = use.split!.from;
    }
    // The parts changed: the next call makes them anew.
    this.result = [];
  }

  /** Renders `use` again with the definitions known now, in its part; false when its long block must be taken in again. */
  private renderAgain(use: Use): boolean {
    const open = use.part === this.sealed.length;
    const part = open ? this.group : this.sealed[use.part];
    let next: StreamPart;
    if (part?.kind === 'html') {
      let html = this.filled(use);
      if (html === null) {
        const made = this.render(use.source, !this.final);
        html = made.html;
        use.template = made.template;
        if (made.template) this.waiting.add(use);
        else this.waiting.delete(use);
      }
      use.changed = undefined;
      const blocks = part.blocks.slice();
      if (open) this.groupSize += html.length - blocks[use.at].length;
      blocks[use.at] = html;
      next = { ...part, blocks };
    } else if (part?.kind === 'split' && use.split) {
      const split = use.split;
      if (use.at < 0) {
        const made = this.headHtml(split, use.source, split.loose);
        if (!made || made.quoted !== split.quoted || made.thead !== split.thead) return false;
        split.head = made.head;
        split.headInner = made.headInner;
        next = { ...part, head: made.head };
      } else {
        const html = this.pieceHtml(split, use.source, use.mid);
        if (html === null) return false;
        const pieces = part.pieces.slice();
        if (use.at < pieces.length) pieces[use.at] = html;
        next = use.at < pieces.length ? { ...part, pieces } : { ...part, rest: html };
      }
    } else {
      return true;
    }
    use.version = this.linksVersion;
    this.watch(use);
    if (open) this.group = next as StreamPart & { kind: 'html' };
    else this.sealed[use.part] = next;
    return true;
  }

  /**
   * The long block in pieces `split`, for a text kept up to `kept`, without
   * the pieces that the new text may make read otherwise: a piece reads as
   * it did while what was read after its end to cut it there is in the kept
   * text; null when not even its first piece does.
   */
  private keptSplit(split: Split, kept: number): Split | null {
    // A loose list reads loose only while the kept text's whole lines still
    // do: read again only when the text read loose is not all kept.
    if (split.loose && kept < (split.looseAt ?? Infinity) && !readsLoose(this.source.slice(split.from, kept), split.quoted)) return null;
    // A piece that ends at a line's start read that line; one cut inside a
    // line read only the space and the letter after it (`midCut`): what
    // follows in that line cannot change it, as when it arrives.
    const intact = (end: number) => (insideLine(this.source, end) ? kept >= end + MID_CUT_READS : this.wholeLineAt(end, kept));
    let n = split.pieces.length;
    while (n > 0 && !intact(split.ends[n - 1])) n -= 1;
    if (n === 0 && !intact(split.headEnd)) return null;
    if (n === split.pieces.length) {
      // The growing piece stays: its rendering too (`growSplit` renders it
      // again from where the texts differ), and the lines looked at for a
      // cut while they are kept.
      const lead = insideLine(this.source, split.cut) ? leadOf(split).length : 0;
      const searched = kept > split.cut + split.searched - lead ? split.searched : 0;
      return { ...split, searched };
    }
    const cut = split.ends[n - 1] ?? split.headEnd;
    const pieces = split.pieces.slice(0, n);
    const ends = split.ends.slice(0, n);
    return { ...split, pieces, ends, cut, restSource: '', rest: '', searched: 0, tried: 0, midTried: 0 };
  }

  /** Whether the line of the text given last that starts at `at` is whole in its first `kept` characters. */
  private wholeLineAt(at: number, kept: number): boolean {
    const nl = this.source.indexOf('\n', at);
    return nl >= 0 && nl < kept;
  }

  private key(): string {
    this.keys += 1;
    return `${this.keys}`;
  }

  /**
   * Applies the definitions of the finished answer `text`'s last block to
   * the blocks before it, as finishing it does, so that those blocks are
   * rendered again a step at a time before it is finished.
   */
  private takeTail(text: string) {
    this.takeLinks(text.slice(this.pos), this.pos, true);
    this.tailFor = text;
    this.result = [];
  }

  private advance(text: string) {
    // The last block's definitions, taken when the answer was finished,
    // may read otherwise now that it grew.
    if (this.tailDefs.length > 0 && text !== this.tailFor) {
      this.dropLinks(this.tailDefs.filter((key) => this.linkAt.has(key)));
      this.tailDefs = [];
      this.tailFor = '';
    }
    if (this.relinkPending() && this.relinkDue(text)) this.applyRelink(text);
    for (;;) {
      // Definitions found on the way are applied once all is taken in: each
      // block that uses any of them is rendered again once.
      while (this.code ? this.advanceCode(text) : this.advanceBlock(text)) {
        if (this.whole) return;
      }
      // The finished answer's last block may define what earlier blocks use.
      if (this.final && this.tailUntaken(text)) this.takeTail(text);
      if (this.final) {
        this.flush();
        this.unwait();
      }
      if (!this.relinkPending() || !this.relinkDue(text)) break;
      this.applyRelink(text);
    }
    this.flush();
  }

  /**
   * `source` rendered with the definitions known now; with `standIns`, each
   * label that it uses in full or collapsed form (`[text][label]`,
   * `[label][]`) and that has no definition yet is rendered as a link to a
   * stand-in address of its own, shown as a link without an address. The
   * HTML with those links is kept as the template that a definition of such
   * a label fills in (`filled`) instead of rendering the blocks again.
   */
  private render(source: string, standIns: boolean): { html: string; template?: LinkTemplate } {
    const waits = new Map<string, string>();
    if (standIns && !source.includes(STAND_IN)) {
      for (const m of source.matchAll(FULL_REFERENCE)) {
        const key = labelKey(m[2] || m[1]);
        if (key === '' || Object.hasOwn(this.links, key) || waits.has(key)) continue;
        let address = this.standIns.get(key);
        if (!address) {
          address = `${STAND_IN}${this.standIns.size + 1}:`;
          this.standIns.set(key, address);
        }
        waits.set(key, address);
      }
    }
    if (waits.size === 0) return { html: renderMarkdown(source, this.known) };
    const standInLinks: Definitions = Object.create(null);
    for (const [key, address] of waits) standInLinks[key] = { href: address, title: '' };
    const raw = markdownHtml(source, this.links, standInLinks);
    const starts = new Map<string, string>();
    let shown = raw;
    for (const [key, address] of waits) {
      const start = `<a href="${address}" title="${address}">`;
      if (!shown.includes(start)) continue;
      shown = shown.replaceAll(start, NO_LINK);
      starts.set(key, start);
    }
    // A stand-in address elsewhere (an image's): rendered as it reads now.
    if (shown.includes(STAND_IN)) return { html: renderMarkdown(source, this.known) };
    const kept = keptHtml(shown);
    return { html: kept ? asWritten(shown) : sanitizeHtml(shown), template: starts.size > 0 ? { raw, starts, kept } : undefined };
  }

  /**
   * The HTML of `use` with the definitions known now, made from its
   * template when only labels it holds stand-in links for were defined
   * since: each such link's start replaced by the real link's, then made
   * safe as `renderMarkdown` makes it. Null when it must be rendered again:
   * another label changed, a definition's address gives no link, or the
   * answer is finished with a label still not defined.
   */
  private filled(use: Use): string | null {
    const template = use.template;
    if (!template || !use.changed) return null;
    let { raw, kept } = template;
    const starts = new Map(template.starts);
    for (const key of use.changed) {
      if (!starts.has(key)) return null;
      const link = linkOf(this.links, key);
      if (!link) continue;
      const start = linkStart(link);
      if (start === null) return null;
      kept &&= keptLinkStart(start);
      raw = raw.replaceAll(starts.get(key)!, start);
      starts.delete(key);
    }
    if (this.final && starts.size > 0) return null;
    let shown = raw;
    for (const start of starts.values()) shown = shown.replaceAll(start, NO_LINK);
    use.template = starts.size > 0 ? { raw, starts, kept } : undefined;
    if (!use.template) this.waiting.delete(use);
    return kept ? asWritten(shown) : safeHtml(shown);
  }

  /** Whether the definitions that changed since `use` was rendered are all of labels it holds stand-in links for (see `filled`). */
  private fills(use: Use): boolean {
    const starts = use.template?.starts;
    return starts !== undefined && use.changed !== undefined && [...use.changed].every((key) => starts.has(key));
  }

  /** Marks the uses that still hold a stand-in link for a label not defined, to be rendered again as they read without it. */
  private unwait() {
    for (const use of this.waiting) {
      if (use.gone || this.stale.has(use)) continue;
      if ([...use.template!.starts.keys()].every((key) => linkOf(this.links, key))) continue;
      (use.changed ??= new Set()).add('');
      this.stale.add(use);
      this.staleSize += use.source.length;
    }
  }

  /**
   * Notes the definitions that the block at `at` gives (the first of each
   * label wins): the blocks rendered before that use one are rendered again.
   */
  private takeLinks(source: string, at: number, growing = false) {
    if (!DEFINITION.test(source)) return;
    const fresh = Object.entries(definitionsOf(source)).filter(([key]) => !Object.hasOwn(this.links, key));
    if (fresh.length === 0) return;
    this.linksVersion += 1;
    for (const [key, link] of fresh) {
      this.changeLink(key, link);
      this.linkAt.set(key, at);
      this.linkOrder.push([key, at]);
      if (growing) this.tailDefs.push(key);
      this.relinked(key);
    }
  }

  /** Forgets the definitions of the text from `from` on, which changed. */
  private forgetLinks(from: number) {
    const keys = new Set<string>();
    while (this.linkOrder.length > 0 && this.linkOrder.at(-1)![1] >= from) {
      const [key, at] = this.linkOrder.pop()!;
      if (this.linkAt.get(key) === at) keys.add(key);
    }
    this.dropLinks([...keys]);
  }

  /** The definitions known now; undefined for none. */
  private get known(): Definitions | undefined {
    return this.linkAt.size > 0 ? this.links : undefined;
  }

  /** Sets the definition of `key` (none: forgets it) at the version now. */
  private changeLink(key: string, link: Definitions[string] | undefined) {
    if (link) this.links[key] = link;
    else delete this.links[key];
    const past = this.linkPast.get(key);
    const change = { from: this.linksVersion, link };
    if (past) past.push(change);
    else this.linkPast.set(key, [change]);
  }

  /** What `key` read as when the definitions were at `version`. */
  private linkThen(version: number, key: string): Definitions[string] | undefined {
    const past = this.linkPast.get(key) ?? [];
    for (let i = past.length - 1; i >= 0; i -= 1) if (past[i].from <= version) return past[i].link;
    return undefined;
  }

  /** Forgets the definitions of `keys`: the blocks rendered with one are rendered again. */
  private dropLinks(keys: string[]) {
    if (keys.length === 0) return;
    this.linksVersion += 1;
    for (const key of keys) {
      this.changeLink(key, undefined);
      this.linkAt.delete(key);
      this.relinked(key);
    }
  }

  /**
   * Takes in the finished block `source` at `pos`. Blocks rendered neither
   * before nor in pieces wait in `batch`, to be rendered in one go: rendering
   * consecutive blocks together gives what rendering them apart gives, and
   * each rendering has a cost of its own besides the text's.
   */
  private finishHtml(source: string): Split | null {
    this.takeLinks(source, this.pos);
    const split = this.split?.from === this.pos ? this.regrowSplit(this.split, source, true) : null;
    // A tight list turned loose is cut again: the pieces are the new split's.
    const state = this.split;
    this.split = null;
    if (split && state) {
      this.sealGroup();
      const part = this.sealed.length;
      const text = this.source;
      const starts = [state.headEnd, ...state.ends];
      this.noteUse(followedPiece(state, text.slice(state.from, state.headEnd)), this.linksVersion, part, -1, state);
      starts.forEach((start, i) => {
        const piece = i + 1 < starts.length ? followedPiece(state, text.slice(start, starts[i + 1])) : text.slice(start, this.pos + source.length);
        const mid = insideLine(text, start);
        this.noteUse(mid ? leadOf(state) + piece : piece, this.linksVersion, part, i, state, undefined, mid);
      });
      this.seal(split, this.pos + source.length);
      return state;
    }
    const shown = this.shownHtml(source);
    const late = shown === null ? this.lateHtml(source) : null;
    const html = shown ?? late;
    if (html === null) {
      // Blocks that wait for other labels' definitions are rendered apart: a
      // definition then has only the blocks that wait for it rendered again.
      const waits = this.waitsFor(source);
      if (this.batch && waits && this.batchWaits && waits !== this.batchWaits) this.flush();
      if (waits) this.batchWaits = waits;
      // A batch holds at most a part's worth, or one block.
      if (this.batch.length + source.length > PART_SIZE) this.flush();
      if (!this.batch) this.batchFrom = this.pos;
      this.batch += source;
      this.batchEnds.push(this.pos + source.length);
      // A part's worth at a time: a finished answer taken in at once is not
      // one part that is laid out whole.
      if (this.batch.length >= PART_SIZE) this.flush();
      return null;
    }
    this.flush();
    if (late !== null) this.addHtml(late, source, this.pos, this.linksVersion, undefined, true);
    else this.addHtml(html, source, this.pos, this.tailVersion, this.tailTemplateFor(html));
    return null;
  }

  /**
   * The finished block `source` as the growing block was last shown: its
   * last rendering with the text since as plain text after it, while that
   * text has not grown by the fraction a growing block is rendered again at
   * (`rendersAgain`); else null. It is rendered exactly with the blocks
   * that wait for a definition (`relinkDue`), and when the answer is
   * finished: a line that finishes a long block rendered whole, taken back
   * and put again at every step, does not have it rendered whole each time.
   */
  private lateHtml(source: string): string | null {
    if (this.final || this.tailFrom !== this.pos || this.tailBase === '' || this.tailVersion !== this.linksVersion) return null;
    const body = source.replace(TRAILING_BREAKS, '');
    if (!body.startsWith(this.tailBase) || rendersAgain(this.tailBase.length, body.length, false)) return null;
    const more = body.slice(this.tailBase.length);
    return more ? `${this.tailBlocks[0]}<p>${escapeHtml(more).replaceAll('\n', '<br>')}</p>` : this.tailBlocks[0];
  }

  /** The growing block's template, with the plain text that `shownHtml` added to its HTML to make `html`. */
  private tailTemplateFor(html: string): LinkTemplate | undefined {
    const template = this.tailTemplate;
    const shown = this.tailBlocks[0];
    const end = PARAGRAPH_END.length;
    if (!template || this.tailFrom !== this.pos || !template.raw.endsWith(PARAGRAPH_END) || !shown?.endsWith(PARAGRAPH_END)) return undefined;
    if (!html.endsWith(PARAGRAPH_END) || !html.startsWith(shown.slice(0, -end))) return undefined;
    return { raw: template.raw.slice(0, -end) + html.slice(shown.length - end, -end) + PARAGRAPH_END, starts: template.starts };
  }

  private flush() {
    if (!this.batch) return;
    const source = this.batch;
    const { html, template } = this.render(source, true);
    this.batch = '';
    this.batchEnds = [];
    this.batchWaits = '';
    this.addHtml(html, source, this.batchFrom, this.linksVersion, template);
  }

  /**
   * Adds the HTML of the finished blocks `source` at `start`, rendered with
   * the definitions at `version`, to the group; `late` when it is not their
   * exact rendering (`lateHtml`).
   */
  private addHtml(html: string, source: string, start: number, version: number, template?: LinkTemplate, late = false) {
    // A part holds at most a part's worth of HTML, or one block's or batch's:
    // one that would take it past that starts the next.
    if (this.group && this.groupSize + html.length > PART_SIZE) this.sealGroup();
    const end = start + source.length;
    const use = this.noteUse(source, version, this.sealed.length, this.group?.blocks.length ?? 0, undefined, template, false, late);
    if (late) {
      this.stale.add(use!);
      this.staleSize += source.length;
    }
    this.groupEnds.push(end);
    this.group = { kind: 'html', key: this.group?.key ?? this.key(), blocks: [...(this.group?.blocks ?? []), html] };
    this.groupSize += html.length;
    if (this.groupSize >= PART_SIZE) this.sealGroup();
  }

  private sealGroup() {
    this.flush();
    if (!this.group) return;
    this.seal(this.group, this.groupEnds[this.groupEnds.length - 1]);
    this.group = null;
    this.groupSize = 0;
    this.groupEnds = [];
  }

  /** Looks for the end of the block at `pos`; true when a block was finished or a code block opened. */
  private advanceBlock(text: string): boolean {
    // Carries on where the last look stopped, so a long block is read once.
    let scan = this.scan?.pos === this.pos ? this.scan : null;
    if (!scan) {
      // Empty lines before a block (after a code block) render nothing: the
      // block starts after them, so that its first line tells its kind.
      for (let nl = text.indexOf('\n', this.pos); nl >= 0 && BLANK.test(text.slice(this.pos, nl)); nl = text.indexOf('\n', this.pos)) {
        this.pos = nl + 1;
      }
      scan = this.scan?.pos === this.pos ? this.scan : null;
    }
    let at = scan?.at ?? this.pos;
    let inner: Closer | null = scan?.inner ?? null;
    let content = scan?.content ?? false;
    let blankAfterContent = scan?.blankAfterContent ?? false;
    let inList = scan?.inList ?? false;
    let item = scan?.item ?? null;
    let indented = scan?.indented ?? false;
    let code = scan?.code ?? true;
    let html = scan?.html ?? '';
    let defs = scan?.defs ?? true;
    let table = scan?.table ?? false;
    let tagOpen = scan?.tagOpen ?? false;
    let top = scan?.top ?? this.pos;
    let innerTop = scan?.innerTop ?? false;
    let maybeAt = scan?.maybeAt ?? this.pos;
    let flat = scan?.flat ?? true;
    let ended = scan?.ended ?? false;
    let lastLine = scan?.lastLine ?? null;
    const state = (open: boolean, last = lastLine): BlockScan => ({ pos: this.pos, at, inner, content, blankAfterContent, inList, item, indented, code, html, defs, table, tagOpen, top, innerTop, maybeAt, flat, ended, open, lastLine: last });
    const keep = (open: boolean) => {
      this.scan = state(open);
    };
    // What marked reads in the block from `top` to `end`; null past the
    // bound on such reads (`TOP_READS`).
    const fromTop = <T>(look: (source: string) => T, end: number): T | null => {
      if (this.topReads + end - top > TOP_READS * this.scanned + PART_SIZE) return null;
      this.topReads += end - top;
      return look(text.slice(top, end));
    };
    // Finishes the block before the line at `at`, which starts the next.
    const finish = () => {
      keep(false);
      const scan = this.scan!;
      const version = this.linksVersion;
      const growing = this.growing();
      const split = this.finishHtml(text.slice(this.pos, at));
      this.finishedBlock = { scan, split, version, growing };
      this.pos = at;
      return true;
    };
    // The block is then no longer looked at, and no longer kept in pieces
    // (those may read a later block as its own).
    const runsOn = () => {
      keep(true);
      this.split = null;
      return false;
    };
    if (scan?.open) return false;
    for (;;) {
      // After a heading or thematic break in a flat block the text reads as
      // at the start of an answer, whatever follows.
      if (ended) return finish();
      const nl = text.indexOf('\n', at);
      if (nl < 0) {
        keep(false);
        const partial = text.slice(at);
        // A line still arriving after an empty line that starts a new block
        // whatever follows (`settledStart`): the block before it is
        // finished, and only the new one grows.
        if (!inner && blankAfterContent && !WHITE_LINE.test(partial) && settledStart(partial) && startsBlock(partial, item, indented)) {
          return finish();
        }
        return false;
      }
      const line = text.slice(at, nl);
      this.scanned += nl + 1 - at;
      // Where a rewrite that takes back the block's last line, or what
      // follows it, can take the block up again.
      if (!BLANK.test(line)) lastLine = state(false, lastLine && lastLine.at - (lastLine.lastLine?.at ?? -Infinity) < SCAN_CHECKPOINT ? lastLine.lastLine : lastLine);
      if (code && ((!CODE_LINE.test(line) && !BLANK.test(line)) || DRAFT_OPEN.test(line))) code = false;
      // Indented code that grows long is taken in as a fenced block is, in
      // pieces: nothing but its own lines can follow in it.
      if (code && nl + 1 - this.pos >= PART_SIZE) {
        this.openCode(null, this.pos);
        return true;
      }
      if (inner) {
        if (inner(line)) {
          inner = null;
          if (innerTop) top = nl + 1;
        }
        at = nl + 1;
        continue;
      }
      if (BLANK.test(line)) {
        // Not every line of blanks is empty as marked reads it: one holding
        // a tab is a row of a table, and the line right after a block tag
        // left open at its end is inside that tag's raw HTML.
        let row = table && line.includes('\t');
        // Raw HTML ends a table, and ends at any line of blanks; a line that
        // may have started it may also be a row: marked tells which.
        if (row && html === 'in') row = false;
        else if (row && html === 'maybe') {
          if (lastBlock(text.slice(maybeAt, nl + 1)) === 'html') {
            const goesOn = fromTop((source) => lastBlock(source) === 'table', nl + 1);
            if (goesOn === null) return runsOn();
            row = goesOn;
          }
          if (row) html = '';
        }
        if (!row && !tagOpen) {
          blankAfterContent = content;
          html = '';
          table = false;
        }
        tagOpen = false;
        at = nl + 1;
        continue;
      }
      // A line of white space of any kind (a no-break space) starts no block:
      // marked's list reader takes it for an empty line, and elsewhere a
      // paragraph's lines go on after it.
      if (blankAfterContent && !WHITE_LINE.test(line) && startsBlock(line, item, indented)) {
        return finish();
      }
      // A heading or thematic break (not a possible setext underline) ends a
      // flat block's paragraph, table or code without changing it.
      const blockLine = BLOCK_LINE.test(line);
      if (flat && at > this.pos && blockLine && !SETEXT_DASHES.test(line)) {
        return finish();
      }
      // marked reads a carriage return as a line end, which this scan does not.
      flat &&= !line.includes('\r') && (blockLine || !NOT_FLAT.test(line));
      // Definitions, each a whole line, are finished a part's worth at a time
      // (see above): a long block of them is then read once, not again at
      // every step and when finished.
      if (defs && at - this.pos >= PART_SIZE && DEFINITION_START.test(line)) {
        return finish();
      }
      defs &&= wholeDefinition(line);
      blankAfterContent = false;
      if (WHITE_LINE.test(line)) {
        // Empty to a list, it leaves the items followed as they were; it may
        // be a line of indented code.
        tagOpen = false;
        content = true;
        indented = INDENTED.test(line);
        at = nl + 1;
        continue;
      }
      let fence = DRAFT_OPEN.test(line) ? null : FENCE.exec(line);
      // Raw HTML may run on over a fence or another construct, to the next
      // empty line (one that starts here is followed by its own rules).
      // So may a list item's line, which is then no item. Whether it does is
      // read first from that line alone (what comes before it can keep it
      // from starting raw HTML, never make it), then from where a block at
      // the margin is known to start: a long block is not read again whole
      // at each such line.
      const marker = listItem(line);
      if (html === 'maybe' && (fence || marker || innerCloser(line, false))) {
        const runs = endsInHtml(text.slice(maybeAt, nl + 1)) && fromTop(endsInHtml, nl + 1);
        if (runs === null) return runsOn();
        html = runs ? 'in' : '';
      }
      if (html === 'in') fence = null;
      if (fence && fence[1] === '') {
        // A code block at the margin stands alone: finish what came before it.
        if (at > this.pos) {
          return finish();
        }
        this.openCode(fenceCloser(fence[2] ?? fence[3]), nl + 1);
        return true;
      }
      const next = html === 'in' ? null : marker;
      const indent = indentOf(line);
      // An item left of the list's last item's text is the next item, or
      // starts another list; one further right is inside that item.
      const left = item !== null && item.width >= 0 && indent < item.width;
      if (next && (!item || left)) item = next;
      // Any other line there continues a paragraph lazily or ends the list:
      // from here on the list is not followed.
      else if (left) item = { kind: item!.kind, width: -1 };
      inList ||= next !== null;
      if (!html && MAY_START_HTML.test(line) && !(inList && !left && item!.width >= 0)) {
        html = 'maybe';
        maybeAt = at;
      }
      indented = INDENTED.test(line);
      // A fence or raw HTML left of the item's text ends the list and runs on
      // by its own rules.
      let closer = html === 'in' ? null : innerCloser(line, inList && !left && item!.width >= 0);
      // After a line that may have ended the list (no longer followed), an
      // indented construct is either inside its last item, and ends with it
      // (the empty lines inside it then read as the list's), or it ended the
      // list and runs until it closes: marked tells which.
      if (closer && inList && item!.width < 0 && INDENTED.test(line) && !DRAFT_OPEN.test(line)) {
        const kind = fromTop(lastBlock, nl + 1);
        if (kind === 'list') closer = null;
        else if (kind !== 'code' && kind !== 'html') return runsOn();
      }
      inner = closer;
      // A line indented less than two spaces is in no list item (an item's
      // text is at least two columns in), whatever was followed before it.
      innerTop = !inList || left || (indent >= 0 && indent < 2);
      // (Taking a line of blanks for a row where marked ends the table, but
      // for raw HTML, only keeps the block whole a little longer.)
      table ||= !html && content && TABLE_DELIMITER.test(line.replace(SMALL_INDENT, '')) && !SETEXT_DASHES.test(line);
      tagOpen = OPEN_TAG_LINE.test(line);
      flat &&= !closer;
      ended = flat && blockLine;
      content = true;
      at = nl + 1;
    }
  }

  /** Opens the code block whose code starts at `start` (a fenced one when `closes` is given). */
  private openCode(closes: Closer | null, start: number) {
    this.sealGroup();
    this.scan = null;
    this.code = { key: this.key(), closes, pieces: [], start, ends: [], from: start, scan: start, last: start };
    this.pos = start;
  }

  /** Takes in the open code block's new lines; true when it closed. */
  private advanceCode(text: string): boolean {
    const code = this.code!;
    if (!code.closes) return this.advanceIndented(text, code);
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
        this.seal({ kind: 'code', key: code.key, pieces: code.pieces, rest }, nl + 1);
        this.code = null;
        this.closedCode = code;
        this.pos = nl + 1;
        return true;
      }
      // A piece ends before a line known to hold code, after a line that is
      // not empty (each piece is drawn as a box of its own, and a box drops
      // an empty last line).
      if (code.scan - code.from >= PART_SIZE && text[code.scan - 2] !== '\n') {
        code.pieces = [...code.pieces, text.slice(code.from, code.scan - 1)];
        code.ends = [...code.ends, code.scan];
        code.from = code.scan;
      }
      code.scan = nl + 1;
    }
  }

  /**
   * Takes in the open indented code block's new lines; true when it closed:
   * a line with more than blanks that is not indented ends it (whatever
   * follows, even without an empty line between them, as nothing goes on
   * in code), and the block is its lines up to its last line with code.
   */
  private advanceIndented(text: string, code: OpenCode): boolean {
    for (;;) {
      const nl = text.indexOf('\n', code.scan);
      const line = text.slice(code.scan, nl < 0 ? text.length : nl);
      const blank = BLANK.test(line);
      // A line still arriving is known not to be code once it has more than
      // blanks within its indent.
      if (!blank && !CODE_LINE.test(line)) {
        this.code = null;
        this.closedCode = code;
        // Taken in again from a piece's end (`rewind`): the last piece is the rest.
        if (code.last === code.from && code.pieces.length > 0) {
          this.seal({ kind: 'code', key: code.key, pieces: code.pieces.slice(0, -1), rest: code.pieces.at(-1)! }, code.from);
        } else if (code.last > code.from) {
          this.seal({ kind: 'code', key: code.key, pieces: code.pieces, rest: indentedCode(text.slice(code.from, code.last - 1)) }, code.last);
        }
        this.pos = code.last;
        return true;
      }
      // The whole-text rendering turns such a line into a quotation even here.
      if (DRAFT_OPEN.test(line)) {
        this.whole = true;
        return false;
      }
      if (nl < 0) return false;
      if (!blank) {
        // As a fenced block's: a piece ends before a line with code, after one.
        if (code.scan - code.from >= PART_SIZE && code.last === code.scan) {
          code.pieces = [...code.pieces, indentedCode(text.slice(code.from, code.scan - 1))];
          code.ends = [...code.ends, code.scan];
          code.from = code.scan;
        }
        code.last = nl + 1;
      }
      code.scan = nl + 1;
    }
  }
}

// Every kind of block and mark an answer commonly holds.
const WARM_UP_TEXT =
  '## Title\n\nA **strong**, *stressed* and `coded` line with [a link](https://example.com) and www.example.com.\n\n' +
  '- one\n- two\n\n1. first\n2. second\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n> quoted\n\n```js\nconst a = 1;\n```\n\nThe end.';

/**
 * Renders a sample answer as it would stream in, so that the first answer
 * does not pay for the engine's first compilation of the renderer and the
 * sanitiser.
 */
export function warmUpRendering(): void {
  const renderer = new StreamedMarkdown();
  for (let end = 20; end < WARM_UP_TEXT.length + 20; end += 20) renderer.parts(WARM_UP_TEXT.slice(0, end));
}
