import DOMPurify from 'dompurify';
import { Marked, type Tokens } from 'marked';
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

// Necessary conditions of marked's own block rules, checked first: each
// override returns `false` (marked's rule then decides) when its rule may
// match at the block's start, and `undefined` (no such block) when it cannot.
// WebKit's JavaScript engine runs these rules on its slow regular expression
// path, tried at every block, which made them most of the time spent reading
// prose; the checks are plain and fast there. The setext underline must come
// before the block's first empty line, since the heading's text cannot span one.
const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;
const BLANK_LINE = /\n[ \t]*\n/;
const MAY_BE_RULE = /^ {0,3}[-_*]/;
const MAY_BE_QUOTE = /^ {0,3}>/;
const MAY_BE_HTML = /^ {0,3}</;

export const BLOCK_PRECHECKS = {
  lheading(src: string): false | undefined {
    const blank = src.search(BLANK_LINE);
    return SETEXT_UNDERLINE.test(blank < 0 ? src : src.slice(0, blank + 1)) ? false : undefined;
  },
  hr: (src: string) => (MAY_BE_RULE.test(src) ? false : undefined),
  blockquote: (src: string) => (MAY_BE_QUOTE.test(src) ? false : undefined),
  html: (src: string) => (MAY_BE_HTML.test(src) ? false : undefined),
};

/** marked's options for an answer: GitHub's Markdown, raw HTML shown as text, images as links. */
export const MARKED_OPTIONS = {
  gfm: true,
  breaks: true,
  async: false,
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(token.raw);
    },
    image(token: Tokens.Image) {
      const label = token.text || token.href;
      return `<a href="${escapeHtml(token.href)}">${escapeHtml(label)}</a>`;
    },
  },
} as const;

const marked = new Marked(MARKED_OPTIONS).use({ tokenizer: BLOCK_PRECHECKS });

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

/** Safe HTML for the text of an answer. */
export function renderMarkdown(text: string): string {
  const html = marked.parse(draftToQuote(text), { async: false }) as string;
  return sanitizer().sanitize(html);
}
