import DOMPurify from 'dompurify';
import { Lexer, Marked, type MarkedExtension, type MarkedOptions, Renderer, type Token, type Tokenizer, type Tokens } from 'marked';
import { draftToQuote } from './clean';

/** Addresses that may stay on a link and may be opened. */
export const SAFE_ADDRESS = /^(?:https?|mailto):/i;

const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'a', 'span', 'ul', 'ol', 'li', 'blockquote',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
];

/** Each of & < > " ' as a numeric character reference. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// WebKit's JavaScript engine runs some of marked's rules on its slow regular
// expression path, which tries them at every position of the text left to
// read rather than only at its start: rules tried at every block or every
// inline token then cost time in the square of the text's length, and were
// most of the time spent reading an answer there. So:
// - some rules get a plain check first, a necessary condition of the rule:
//   the override returns `false` (marked's rule then decides) when the rule
//   may match at the start, and `undefined` (nothing of that kind here) when
//   it cannot. A setext heading's underline must come before the block's
//   first empty line, since the heading's text cannot span one.
// - the thematic break rule, which the list rule also tries at every item,
//   is replaced by one that matches the same text without repeated groups.
const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;
const BLANK_LINE = /\n[ \t]*\n/;
const MAY_BE_RULE = /^ {0,3}[-_*]/;
const MAY_BE_QUOTE = /^ {0,3}>/;
const MAY_BE_HTML = /^ {0,3}</;
// A table's second line is its delimiter row.
const MAY_BE_TABLE = /^ *[^\n ][^\n]*\n {0,3}(?:\| *)?:?-/;
const MAY_BE_ADDRESS = /^(?:mailto:|xmpp:|[hH][tT][tT][pP][sS]?:\/\/|[fF][tT][pP]:\/\/|www\.|[A-Za-z0-9._+-]+@)/;
const THEMATIC_BREAK = /^ {0,3}(?:-[\t ]*-[\t ]*-[-\t ]*|_[ \t]*_[ \t]*_[_ \t]*|\*[ \t]*\*[ \t]*\*[*\t ]*)(?:\n+|$)/;

/**
 * The text a loop over blocks started with, and where the next blank line
 * and the next setext underline are in it, found once for all the places of
 * the loop that look: inside a list item or a quotation every line is tried
 * as the start of a block, and a look ahead at each would cost the square of
 * the block's length.
 */
class BlockText {
  private readonly blank = { rule: new RegExp(BLANK_LINE.source, 'g'), from: 0, at: NOT_LOOKED };
  private readonly underline = { rule: new RegExp(SETEXT_UNDERLINE.source, 'g'), from: 0, at: NOT_LOOKED };
  private readonly stop = { rule: new RegExp(HEADING_TEXT_STOP.source, 'g'), from: 0, at: NOT_LOOKED };
  constructor(readonly text: string) {}

  /**
   * Whether a setext underline comes before the first blank line from `from`
   * on, and before the first line after it that a heading's text cannot go
   * on over (a quotation's or a fence's).
   */
  underlineFirst(from: number): boolean {
    const underline = this.next(this.underline, from);
    if (underline < 0) return false;
    const before = (at: number) => at < 0 || underline < at;
    return before(this.next(this.blank, from)) && before(this.next(this.stop, from));
  }

  /** Where the first match of a rule at or after `from` starts (-1: none); `from` only grows in a loop. */
  private next(look: { rule: RegExp; from: number; at: number }, from: number): number {
    // No match between the last look's start and what it found.
    if (look.at !== NOT_LOOKED && from >= look.from && (look.at < 0 || from <= look.at)) return look.at;
    look.rule.lastIndex = from;
    look.from = from;
    look.at = look.rule.exec(this.text)?.index ?? -1;
    return look.at;
  }
}
const NOT_LOOKED = -2;
// A line that a setext heading's text cannot go on over.
const HEADING_TEXT_STOP = /\n {0,3}(?:>|`{3,}(?=[^`\n]*(?:\n|$))|~{3,})/;

/** A lexer whose block loops are known to the rules (`BlockText`). */
interface LoopingLexer extends Lexer {
  loops: BlockText[];
}

/** A lexer with the answer's rules: the thematic break's of this lexer alone (marked's own tables stay as they are). */
function answerLexer(options?: MarkedOptions<string, string>): Lexer {
  const lexer = new Lexer(options) as LoopingLexer;
  const { rules } = (lexer as unknown as { tokenizer: Tokenizer }).tokenizer;
  rules.block = { ...rules.block, hr: THEMATIC_BREAK };
  lexer.loops = [];
  const blockTokens = lexer.blockTokens.bind(lexer) as (src: string, ...rest: unknown[]) => unknown;
  lexer.blockTokens = ((src: string, ...rest: unknown[]) => {
    lexer.loops.push(new BlockText(src));
    try {
      return blockTokens(src, ...rest);
    } finally {
      lexer.loops.pop();
    }
  }) as Lexer['blockTokens'];
  return lexer;
}

// The start of a line that no block starts with, after at most three
// spaces: not indented code, a quotation, a heading, a list item, a rule, a
// setext underline or a fence (raw HTML and definitions are looked at apart).
const PLAIN_START =
  / {0,3}(?![ \t<>[]|\d{1,9}[.)](?:[ \t]|\n|$)|#{1,6}(?:\s|$)|[*+-](?:[ \t]|\n|$)|[*\-_=][*\-_= \t]*(?:\n|$)|`{3,}(?=[^`\n]*(?:\n|$))|~{3})[^\n]/y;
const INDENT = / {0,3}/y;

/**
 * Inside a list item marked reads text a line at a time, and adds each line
 * to the text before it, which copies all of that text again: a long item
 * costs the square of its length. This reads at once the lines that marked
 * would read as text one by one: none starts a block (`PLAIN_START`) or a
 * table, and no setext underline comes before the next blank line.
 * Undefined when that is the first line alone (marked reads it).
 */
function plainLines(tokenizer: Tokenizer, src: string): Tokens.Text | undefined {
  const loop = (tokenizer.lexer as Partial<LoopingLexer>).loops?.at(-1);
  const from = loop ? loop.text.length - src.length : -1;
  const first = src.indexOf('\n');
  if (!loop || from < 0 || first <= 0) return undefined;
  const { rules } = tokenizer as unknown as { rules: { other: Record<string, RegExp>; block: Record<string, RegExp> } };
  const { textIndentedContinuation } = rules.other;
  const continued = (end: number) => textIndentedContinuation.test(src.slice(end));
  if (continued(first) || loop.underlineFirst(from + first + 1)) return undefined;
  let end = first;
  while (end < src.length) {
    const start = end + 1;
    INDENT.lastIndex = start;
    INDENT.test(src);
    const lead = src[INDENT.lastIndex];
    PLAIN_START.lastIndex = start;
    const block = lead === '[' ? rules.block.def : lead === '<' ? rules.block.html : null;
    if (block ? block.test(src.slice(start)) : !PLAIN_START.test(src)) break;
    const next = src.indexOf('\n', start);
    const lineEnd = next < 0 ? src.length : next;
    if (continued(lineEnd) || MAY_BE_TABLE.test(src.slice(start))) break;
    end = lineEnd;
  }
  if (end === first) return undefined;
  const text = src.slice(0, end);
  return { type: 'text', raw: text, text, tokens: tokenizer.lexer.inline(text) };
}

/**
 * The runs of one emphasis mark in one inline text as marked's closing rule
 * reads them (`emStrongRDelimAst`, `emStrongRDelimUnd`): where each run's
 * match starts, and after each run the most that the runs from there on can
 * take off an opener's count less what they add to it.
 */
interface MarkRuns {
  at: number[];
  /** The count the runs before run k add up to (closing runs less opening ones). */
  before: number[];
  /** The most that count reaches from run k on. */
  most: number[];
  /**
   * Where the rule's first alternative, anchored at the text's start, ends
   * (0 when it does not match there): it passes over one mark, which a scan
   * from an opener inside it (one in text masked as a link) reads as a run.
   */
  head: number;
}

// The runs of the inline texts read last, by mark: an emphasis read inside a
// text is a text of its own, and the text around it is read on after it.
const RUNS_KEPT = 16;
const runsOf: Record<string, Map<string, MarkRuns>> = { '*': new Map(), _: new Map() };

function markRuns(text: string, mark: string, rule: RegExp): MarkRuns {
  const kept = runsOf[mark];
  const found = kept.get(text);
  if (found) return found;
  const at: number[] = [];
  const before: number[] = [];
  let sum = 0;
  let head = 0;
  // marked's own rule, global, read through to its end (which sets it back to the start).
  rule.lastIndex = 0;
  for (let m = rule.exec(text); m; m = rule.exec(text)) {
    // Groups 3 and 4 only open: they add to an opener's count; any other may take off from it.
    const run = m[1] || m[2] || m[3] || m[4] || m[5] || m[6];
    if (!run) {
      if (m.index === 0 && m[0].includes(mark)) head = m[0].length;
      continue;
    }
    at.push(m.index);
    before.push(sum);
    sum += m[3] || m[4] ? -run.length : run.length;
  }
  const most: number[] = new Array(at.length);
  let best = -Infinity;
  for (let k = at.length - 1; k >= 0; k -= 1) {
    const after = k + 1 < at.length ? before[k + 1] : sum;
    best = Math.max(best, after);
    most[k] = best;
  }
  const runs = { at, before, most, head };
  if (kept.size >= RUNS_KEPT) kept.clear();
  kept.set(text, runs);
  return runs;
}

/**
 * marked looks for the closing run of every opening `*` or `_` run through
 * all of the inline text after it, however often that was done in vain: a
 * paragraph of marks that never close (`*p`, `**argv`, `_x`) cost the square
 * of its length. An opener can only close where the runs after it have taken
 * off at least its own length; this answers `undefined` (no emphasis, as
 * marked would) when no run can, and `false` (marked's rule decides) when one
 * may. Where the closing rule's first alternative, anchored at the text after
 * the opener, matches (a lone mark between two runs of the other mark), it
 * passes over one run, which may count here as opening: 1 more is allowed.
 */
// The rest of an inline text short enough for marked's own search: it costs
// no more than this a mark, less than counting the runs of the text would.
const SHORT_REST = 512;

const PASSED_OVER: Record<string, RegExp> = { '*': /[^_*]*?__[^_*]*?\*[^_*]*?(?=__)/y, _: /[^_*]*?\*\*[^_*]*?_[^_*]*?(?=\*\*)/y };

function emStrongNeverCloses(tokenizer: Tokenizer, src: string, maskedSrc: string): false | undefined {
  // Only a run of marks at the start opens (marked's opening rule is anchored there).
  if (src[0] !== '*' && src[0] !== '_') return undefined;
  if (src.length <= SHORT_REST) return false;
  const { inline } = tokenizer.rules as unknown as { inline: Record<string, RegExp> };
  const open = inline.emStrongLDelim.exec(src);
  if (!open || !(open[1] || open[2] || open[3] || open[4])) return false;
  const mark = open[0][0];
  if (mark !== '*' && mark !== '_') return false;
  const runs = markRuns(maskedSrc, mark, mark === '*' ? inline.emStrongRDelimAst : inline.emStrongRDelimUnd);
  const length = [...open[0]].length - 1;
  const from = maskedSrc.length - src.length + length;
  if (from < runs.head) return false;
  let lo = 0;
  let hi = runs.at.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (runs.at[mid] < from) lo = mid + 1;
    else hi = mid;
  }
  if (lo === runs.at.length) return false;
  const passed = PASSED_OVER[mark];
  passed.lastIndex = from;
  return runs.most[lo] - runs.before[lo] + (passed.test(maskedSrc) ? 1 : 0) < length ? undefined : false;
}

export const FAST_RULES: MarkedExtension = {
  tokenizer: {
    lheading(src) {
      // A loop over blocks reads its text from the start: `src` is the end of the loop's.
      const loop = (this.lexer as Partial<LoopingLexer>).loops?.at(-1);
      const from = loop ? loop.text.length - src.length : -1;
      if (loop && from >= 0) return loop.underlineFirst(from) ? false : undefined;
      const blank = src.search(BLANK_LINE);
      return SETEXT_UNDERLINE.test(blank < 0 ? src : src.slice(0, blank + 1)) ? false : undefined;
    },
    text(src) {
      return this.lexer.state.top ? false : (plainLines(this, src) ?? false);
    },
    hr: (src) => (MAY_BE_RULE.test(src) ? false : undefined),
    blockquote: (src) => (MAY_BE_QUOTE.test(src) ? false : undefined),
    html: (src) => (MAY_BE_HTML.test(src) ? false : undefined),
    table: (src) => (MAY_BE_TABLE.test(src) ? false : undefined),
    url: (src) => (MAY_BE_ADDRESS.test(src) ? false : undefined),
    emStrong(src, maskedSrc) {
      return emStrongNeverCloses(this, src, maskedSrc);
    },
  },
  hooks: {
    provideLexer() {
      if (this.block === false) return Lexer.lexInline;
      return (src, options) => answerLexer(options).lex(src);
    },
  },
};

// Quotes in text, which marked writes as references and the sanitiser (the
// browser's serialiser) as they are.
const QUOTE_REFERENCE = /&#39;|&quot;/g;
const plainQuotes = (html: string) => html.replace(QUOTE_REFERENCE, (r) => (r === '&#39;' ? "'" : '"'));
// The start of marked's link: its address, escaped, and maybe a title.
const LINK_START = /^<a href="([^"]*)"(?: title="[^"]*")?>/;
const CODE_CLASS = /^<pre><code class="[^"]*">/;

/**
 * marked's options for an answer: GitHub's Markdown, raw HTML shown as text,
 * images as links. Text, raw HTML, code, links and task boxes are written as the
 * sanitiser would leave them (quotes as they are, a link's title its
 * address, no code class, no box), so that most answers need no sanitising.
 */
export const MARKED_OPTIONS = {
  gfm: true,
  breaks: true,
  async: false,
  tokenizer: {
    // Raw HTML is shown as text, so a tag changes nothing in how the text
    // after it reads (marked takes an `<a>` tag as opening a link, in which
    // no address is linked, and a `<pre>` or `<code>` tag as leaving text
    // unescaped, until a closing tag or the end of the answer).
    tag(this: Tokenizer, src: string): Tokens.Tag | undefined {
      const cap = src.charCodeAt(0) === 60 ? this.rules.inline.tag.exec(src) : null;
      if (!cap) return undefined;
      const { inLink, inRawBlock } = this.lexer.state;
      return { type: 'html', raw: cap[0], inLink, inRawBlock, block: false, text: cap[0] };
    },
  },
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag) {
      // Text, written as the browser writes text.
      return token.raw.replace(/[&<>]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : '&gt;'));
    },
    image(token: Tokens.Image) {
      const label = token.text || token.href;
      return `<a href="${escapeHtml(token.href)}">${escapeHtml(label)}</a>`;
    },
    text(this: Renderer, token: Tokens.Text | Tokens.Escape) {
      // Text with inline tokens is written by their renderers.
      if ('tokens' in token && token.tokens) return false;
      return plainQuotes(Renderer.prototype.text.call(this, token));
    },
    codespan(this: Renderer, token: Tokens.Codespan) {
      return plainQuotes(Renderer.prototype.codespan.call(this, token));
    },
    code(this: Renderer, token: Tokens.Code) {
      return plainQuotes(Renderer.prototype.code.call(this, token).replace(CODE_CLASS, '<pre><code>'));
    },
    checkbox() {
      return ' ';
    },
    link(this: Renderer, token: Tokens.Link) {
      const html = Renderer.prototype.link.call(this, token);
      // An address that encodeURI rejects leaves only the text.
      try {
        encodeURI(token.href);
      } catch {
        return html;
      }
      return html.replace(LINK_START, (_all: string, href: string) => `<a href="${href}" title="${href}">`);
    },
  },
} as const;

const marked = new Marked(MARKED_OPTIONS).use(FAST_RULES);

let purifier: ReturnType<typeof DOMPurify> | null = null;

function sanitizer(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A' && node.hasAttribute('href')) node.setAttribute('title', node.getAttribute('href') ?? '');
  });
  // Set once: a streamed answer is sanitised part by part, many times a second.
  p.setConfig({
    ALLOWED_TAGS,
    ALLOWED_ATTR: ['href', 'start', 'align'],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOWED_URI_REGEXP: SAFE_ADDRESS,
    // Plain values, not addresses: exempt them from the address check.
    ADD_URI_SAFE_ATTR: ['align', 'start'],
  });
  purifier = p;
  return p;
}

// A tag that the sanitiser keeps as it is: an allowed element other than a
// link, with at most the attributes that are no address, their values plain
// words.
const KEPT_TAG = new RegExp(`<\\/?(?:${ALLOWED_TAGS.filter((t) => t !== 'a').join('|')})(?: (?:align|start)="\\w*")*>`, 'y');
// A link that the sanitiser keeps as it is: a web or mail address (scheme in
// lower case) of characters that read and serialise as themselves, `&` only
// as `&amp;`, with the title that the sanitiser gives it, the address.
const KEPT_LINK = /<a href="((?:https?:\/\/|mailto:)(?:[\w\-.~:/?#[\]@!$()*+,;=%]|&amp;)*)" title="\1">/y;
// What the browser's serialiser may write otherwise: a tag, a reference, or
// a character it writes as a reference or drops.
const SPECIAL = /[<&>\u00a0\r\0]/g;
const KEPT_REFERENCE = /&(?:amp|lt|gt|nbsp);/y;
const NO_BREAK_SPACE = /\u00a0/g;

/**
 * Whether the sanitiser would give `html` back as it is, byte for byte:
 * marked writes every `<` of the text and of raw HTML as a reference, so each
 * `<` left starts one of marked's own tags; when each of those is kept, links
 * are not nested (the parser would move them) and the text serialises as
 * written, there is nothing to change. Sanitising is most of the cost of
 * rendering prose.
 */
function keptAsIs(html: string): boolean {
  let inLink = false;
  SPECIAL.lastIndex = 0;
  for (let found = SPECIAL.exec(html); found; found = SPECIAL.exec(html)) {
    const at = found.index;
    let rule = KEPT_TAG;
    if (found[0] === '&') rule = KEPT_REFERENCE;
    else if (found[0] !== '<') return false;
    else if (html.startsWith('</a>', at)) {
      if (!inLink) return false;
      inLink = false;
      SPECIAL.lastIndex = at + 4;
      continue;
    } else if (html.startsWith('<a', at)) {
      if (inLink) return false;
      inLink = true;
      // A link without an address (a label waiting for its definition).
      if (html.startsWith('<a>', at)) {
        SPECIAL.lastIndex = at + 3;
        continue;
      }
      rule = KEPT_LINK;
    }
    rule.lastIndex = at;
    if (!rule.test(html)) return false;
    SPECIAL.lastIndex = rule.lastIndex;
  }
  return !inLink;
}

/** Reference definitions by label, as marked keys them. */
export type Definitions = Record<string, { href: string; title: string }>;

/** A lexer as `marked` makes one (with the same rules). */
function lexer(): Lexer {
  return answerLexer(marked.defaults);
}

// marked's reader of a reference definition at the start of a block.
let definitionReader: { rules: { block: Record<string, RegExp> }; def(src: string): unknown } | undefined;

/**
 * Whether `line` is one whole reference definition as marked reads one at
 * the start of a block (its rule matches all of it, and its reader keeps
 * what the rule matched): no later line can go on in it but a title, which
 * cannot start with a bracket.
 */
export function wholeDefinition(line: string): boolean {
  // marked reads a carriage return as a line end, which a definition may not hold where a line may.
  if (line.includes('\r')) return false;
  definitionReader ??= (lexer() as unknown as { tokenizer: NonNullable<typeof definitionReader> }).tokenizer;
  const src = `${line}\n`;
  const match = definitionReader.rules.block.def.exec(src);
  return match !== null && match[0].length === src.length && definitionReader.def(src) !== undefined;
}

/** The reference definitions in `text`, the first of each label. */
export function definitionsOf(text: string): Definitions {
  const l = lexer();
  l.lex(draftToQuote(text));
  return { ...l.tokens.links } as Definitions;
}

/** Whether the last block of `text` is raw HTML that started before its last line. */
export function endsInHtml(text: string): boolean {
  const last = lastToken(text);
  return last?.type === 'html' && last.raw.trimEnd().includes('\n');
}

/** The kind of the last block marked reads in `text` (its token's type); undefined for none. */
export function lastBlock(text: string): string | undefined {
  return lastToken(text)?.type;
}

/** The last block marked reads in `text`, empty lines aside. */
function lastToken(text: string): Token | undefined {
  const tokens = lexer().lex(draftToQuote(text));
  let last = tokens.length - 1;
  while (last >= 0 && tokens[last].type === 'space') last -= 1;
  return tokens[last];
}

/**
 * Whether the list that `text` starts with (inside its quotations, if any)
 * reads loose as marked reads it; null when it starts with no list. An empty
 * line inside an item's code, raw HTML or nested list does not make it loose.
 */
export function listLoose(text: string): boolean | null {
  let tokens = lexer().lex(draftToQuote(text)) as { type: string }[];
  for (;;) {
    const first = tokens.find((token) => token.type !== 'space');
    if (first?.type === 'list') return (first as Tokens.List).loose;
    if (first?.type !== 'blockquote') return null;
    tokens = (first as Tokens.Blockquote).tokens;
  }
}

/** A label as marked keys it. */
export function labelKey(label: string): string {
  return label.trim().replace(/[ \t\r\n]+/g, ' ').toLowerCase().toUpperCase().toLowerCase();
}

/**
 * A lexer's table of definitions that reads through to `layers` (the first
 * that has a label wins) for labels the text does not define itself: what
 * copying them in before the text gives, without copying them all for each
 * text rendered, however many an answer has.
 */
function definitionsOver(layers: Definitions[]): Definitions {
  const own: Definitions = Object.create(null);
  const holder = (key: string | symbol): Definitions | undefined => {
    if (typeof key !== 'string') return undefined;
    return Object.hasOwn(own, key) ? own : layers.find((layer) => Object.hasOwn(layer, key));
  };
  return new Proxy(own, {
    get: (_own, key) => holder(key)?.[key as string],
    has: (_own, key) => holder(key) !== undefined,
    getOwnPropertyDescriptor: (_own, key) => {
      const at = holder(key);
      if (at === undefined || at === own) return Reflect.getOwnPropertyDescriptor(own, key);
      return { value: at[key as string], writable: true, enumerable: true, configurable: true };
    },
    ownKeys: () => [...new Set([...Reflect.ownKeys(own), ...layers.flatMap((layer) => Object.keys(layer))])],
  });
}

/**
 * The HTML that marked writes for the text of an answer, not yet sanitised;
 * with `links`, as if those definitions (the first that has a label) came
 * before the text.
 */
export function markdownHtml(text: string, ...links: (Definitions | undefined)[]): string {
  const layers = links.filter((layer) => layer !== undefined);
  if (layers.length === 0) return marked.parse(draftToQuote(text), { async: false }) as string;
  const l = lexer();
  (l.tokens as { links: Definitions }).links = definitionsOver(layers);
  return marked.parser(l.lex(draftToQuote(text))) as string;
}

/** `html` with only the allowed elements, attributes and addresses. */
export function sanitizeHtml(html: string): string {
  return sanitizer().sanitize(html);
}

/** Safe HTML for `html` as marked writes it (kept as it is when the sanitiser would keep it). */
export function safeHtml(html: string): string {
  const written = asWritten(html);
  return keptAsIs(written) ? written : sanitizeHtml(html);
}

/**
 * `html` with its no-break spaces written as references: the serialiser
 * writes one so, in text and in attributes alike, so written, text holding
 * one needs no sanitising. For HTML that `keptHtml` found kept, `safeHtml`
 * gives this.
 */
export function asWritten(html: string): string {
  return html.includes('\u00a0') ? html.replace(NO_BREAK_SPACE, '&nbsp;') : html;
}

/** Whether `safeHtml(html)` is `asWritten(html)`: the sanitiser would give it back as it is. */
export function keptHtml(html: string): boolean {
  return keptAsIs(asWritten(html));
}

/**
 * Whether a link's start tag (from `linkStart`) is kept as it is: put in
 * place of a link without an address (`<a>`) in HTML that the sanitiser
 * keeps, the HTML is still kept.
 */
export function keptLinkStart(start: string): boolean {
  return !start.includes('\u00a0') && keptAsIs(`${start}</a>`);
}

/** Safe HTML for the text of an answer. */
export function renderMarkdown(text: string, ...links: (Definitions | undefined)[]): string {
  return safeHtml(markdownHtml(text, ...links));
}

/**
 * The start tag of the link that marked writes for a use of `link`, through
 * the answer's link renderer; null when it writes no link (an address that
 * encodeURI rejects).
 */
export function linkStart(link: Definitions[string]): string | null {
  const renderer = { parser: { parseInline: () => '' } } as unknown as Renderer;
  const token: Tokens.Link = { type: 'link', raw: '', href: link.href, title: link.title || null, text: '', tokens: [] };
  const html = MARKED_OPTIONS.renderer.link.call(renderer, token);
  return html.startsWith('<a ') && html.endsWith('></a>') ? html.slice(0, -'</a>'.length) : null;
}
