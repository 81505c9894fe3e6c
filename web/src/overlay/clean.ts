// Cleaning of answers: the draft and fenced blocks, the part of an answer the
// user asked for, and the text that Insert pastes.

export interface Block {
  /** Offset of the opening line's first character. */
  start: number;
  /** Offset just past the closing line (before its line break), or the text's end. */
  end: number;
  body: string;
}

export const DRAFT_OPEN = /^[ \t]*```draft/;
const FENCE_OPEN = /^[ \t]*```/;
export const FENCE_CLOSE = /^[ \t]*```[ \t]*$/;

interface Line {
  start: number;
  end: number; // offset of the line break, or the text's length
  text: string;
}

function lines(text: string): Line[] {
  const out: Line[] = [];
  let start = 0;
  for (;;) {
    const nl = text.indexOf('\n', start);
    const end = nl < 0 ? text.length : nl;
    out.push({ start, end, text: text.slice(start, end) });
    if (nl < 0) return out;
    start = nl + 1;
  }
}

/** Draft blocks (open to the end when unclosed) or closed fenced blocks, in order. */
export function findBlocks(text: string, kind: 'draft' | 'fence'): Block[] {
  const ls = lines(text);
  const open = kind === 'draft' ? DRAFT_OPEN : FENCE_OPEN;
  const blocks: Block[] = [];
  for (let i = 0; i < ls.length; i += 1) {
    if (!open.test(ls[i].text)) continue;
    const bodyStart = Math.min(ls[i].end + 1, text.length);
    let close = -1;
    for (let j = i + 1; j < ls.length; j += 1) {
      if (FENCE_CLOSE.test(ls[j].text)) {
        close = j;
        break;
      }
    }
    if (close < 0) {
      if (kind === 'fence') continue;
      blocks.push({ start: ls[i].start, end: text.length, body: text.slice(bodyStart) });
      break;
    }
    // The body ends at the line break that starts the closing line.
    const bodyEnd = Math.max(bodyStart, ls[close].start - 1);
    blocks.push({ start: ls[i].start, end: ls[close].end, body: text.slice(bodyStart, bodyEnd) });
    i = close;
  }
  return blocks;
}

function replaceBlocks(text: string, blocks: Block[], by: (b: Block) => string): string {
  let out = '';
  let at = 0;
  for (const b of blocks) {
    out += text.slice(at, b.start) + by(b);
    at = b.end;
  }
  return out + text.slice(at);
}

/** Every draft block becomes its body as a quotation. */
export function draftToQuote(text: string): string {
  return replaceBlocks(text, findBlocks(text, 'draft'), (b) =>
    b.body
      .trimEnd()
      .split('\n')
      .map((l) => `> ${l}`)
      .join('\n'),
  );
}

function paragraphs(text: string): string[] {
  return text
    .split(/\n\n+/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
}

const join = (ps: string[]) => ps.join('\n\n');

export const HERE_IS = /(?:here(?:'s| is)\b[^:\n]*:)\s*$/i;
const LABEL = String.raw`^(?:response|answer|output|draft|email|message|reply|result|text):\s*`;
const LABEL_LINE = new RegExp(String.raw`${LABEL}\n([\s\S]+)`, 'im');
/** A line that is only a label (`LABEL_LINE` when a line break and more text follow it). */
export const LABEL_ONLY = new RegExp(`${LABEL}$`, 'i');
export const OPENING =
  /^(?:it seems(?: like)?|i (?:can see|notice|see that)|the (?:selected|copied|highlighted|provided|given)?\s*text|based on|looking at|this (?:appears|looks|is|text)|from the|the (?:context|message|content|email|selection)|i(?:'ve)? (?:analyzed|reviewed|looked at))/i;
export const QUOTED = /^[^:\n]{10,150}:\s*(["'\u2018\u2019\u201c\u201d])([\s\S]+)\1\s*$/;
const NAMED = String.raw`^[^:\n]{10,150}(?:generated|drafted|written|created|composed|prepared|response|reply|message|email|decline|rejection)(?:[^:\n]{0,60}):`;
const NAMED_LEAD_IN = new RegExp(String.raw`${NAMED}\s+([\s\S]+)$`, 'i');
/** The lead-in of `NAMED_LEAD_IN`, up to its colon. */
export const NAMED_HEAD = new RegExp(NAMED, 'i');

/** Drops an introduction; the first rule that matches decides. */
export function stripPreamble(text: string): string {
  const ps = paragraphs(text);
  for (let i = 0; i < ps.length - 1; i += 1) {
    if (ps[i].split('\n').some((line) => HERE_IS.test(line))) return join(ps.slice(i + 1));
  }
  const label = LABEL_LINE.exec(text);
  if (label) return label[1];
  if (ps.length >= 2 && (ps[0].endsWith(':') || OPENING.test(ps[0]))) return join(ps.slice(1));
  const trimmed = text.trim();
  const quoted = QUOTED.exec(trimmed);
  if (quoted) return quoted[2];
  const named = NAMED_LEAD_IN.exec(trimmed);
  if (named) return named[1];
  return text;
}

export const NOTES_HEADING =
  /^(?:#{1,6}\s*)?(?:\*\*)?(?:notes?|tips?|suggestions?|alternatives?|other options?|a few (?:notes|suggestions|options)|why this works|key changes|what changed)\b[^\n]{0,40}:/i;
export const CLOSING_OFFER =
  /^(?:would you like|do you want|want me to|shall i|should i|let me know (?:if you(?:'d| would)? (?:like|want|prefer|need)|which|what tone)|feel free to (?:adjust|edit|change|customi[sz]e|modify|tweak|add)|i can (?:also )?(?:adjust|make|draft|write|shorten|change|help)|if you(?:'d| would)? (?:like|want|prefer)[^.\n]*\bi (?:can|could)|you (?:can|could|may|might) (?:also )?(?:adjust|customi[sz]e|change|modify|tweak|replace)|this (?:version|reply|response|draft) (?:is|keeps|sounds|stays|strikes))/i;
export const RULE_ONLY = /^(?:-{3,}|\*{3,})$/;

/** Drops notes and closing offers, keeping at least one paragraph. */
export function stripTrailingNotes(text: string): string {
  let ps = paragraphs(text);
  const notes = ps.findIndex((p, i) => i > 0 && NOTES_HEADING.test(p));
  if (notes > 0) ps = ps.slice(0, notes);
  while (ps.length > 1 && (CLOSING_OFFER.test(ps[ps.length - 1]) || RULE_ONLY.test(ps[ps.length - 1]))) {
    ps = ps.slice(0, -1);
  }
  return join(ps);
}

const QUOTE_PAIRS: [string, string][] = [
  ['"', '"'],
  ['\u201c', '\u201d'],
  ['\u00ab', '\u00bb'],
];

/** The text inside one pair of quotes that wraps the whole text. */
export function unwrapQuotes(text: string): string {
  const t = text.trim();
  for (const [open, close] of QUOTE_PAIRS) {
    if (t.length >= 2 && t.startsWith(open) && t.endsWith(close)) {
      const inner = t.slice(1, -1);
      if (!inner.includes(close)) return inner.trim();
    }
  }
  return t;
}

export const SEPARATOR_LINE = /^\s*(?:-{3,}|\*{3,})\s*$/;

/** The part of an answer that the user asked for. */
export function extractAnswer(text: string): string {
  const draft = findBlocks(text, 'draft')[0];
  if (draft) return draft.body.trim();
  const parts: string[] = [];
  let current: string[] = [];
  for (const line of text.split('\n')) {
    if (SEPARATOR_LINE.test(line)) {
      parts.push(current.join('\n'));
      current = [];
    } else {
      current.push(line);
    }
  }
  parts.push(current.join('\n'));
  const kept = parts.map((p) => p.trim()).filter((p) => p !== '');
  if (kept.length === 3) return kept[1];
  return unwrapQuotes(stripTrailingNotes(stripPreamble(text.trim()).trim()));
}

/** Removes inline Markdown marks for pasting. */
export function stripInlineMarkdown(text: string): string {
  return text
    .replace(/`([^`\n]+)`/g, '$1')
    .replace(/\*\*([^*\n]+)\*\*/g, '$1')
    .replace(/(^|[^*\w])\*([^*\s][^*\n]*)\*/g, '$1$2')
    .replace(/^#{1,6}\s+/gm, '')
    .replace(/^>[ \t]?/gm, '')
    .trim();
}

/** The text that Insert pastes. */
export function textForInsert(text: string): string {
  const draft = findBlocks(text, 'draft')[0];
  if (draft) return stripInlineMarkdown(draft.body);
  const fences = findBlocks(text, 'fence');
  if (fences.length === 1) return fences[0].body;
  const answer = extractAnswer(text);
  return stripInlineMarkdown(replaceBlocks(answer, findBlocks(answer, 'fence'), (b) => b.body));
}
