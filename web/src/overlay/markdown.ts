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

const marked = new Marked({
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
});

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
