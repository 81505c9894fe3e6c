// Cleaning of an answer while it streams. `extractAnswer` reads the whole
// text; here each line and each paragraph is read once, when it is whole, and
// what it was found to be (a draft's opening, a separator, a lead-in, notes,
// a closing offer...) is kept, so that an update reads only the text that
// arrived and the line and paragraph still growing.
import {
  CLOSING_OFFER,
  DRAFT_OPEN,
  FENCE_CLOSE,
  HERE_IS,
  LABEL_ONLY,
  NAMED_HEAD,
  NOTES_HEADING,
  OPENING,
  QUOTED,
  RULE_ONLY,
  SEPARATOR_LINE,
  stripTrailingNotes,
  unwrapQuotes,
} from './clean';

interface Paragraph {
  /** Offsets of its first and last characters that are not white space. */
  first: number;
  last: number;
  /** Where it starts in `joined`. */
  at: number;
}

const SPACE = /\s/;
const NOT_SPACE = /\S/g;
// Line breaks other than "\n", after which a label line may also start.
const OTHER_BREAK = /[\r\u2028\u2029]/g;
const OPEN_QUOTES = '"\u201c\u00ab';
const CLOSE_QUOTES = '"\u201d\u00bb';
// The quoted answer's quote marks (`QUOTED`).
const QUOTE_MARKS = `"'\u2018\u2019\u201c\u201d`;
/** A lead-in's colon is at most this far into the text (`QUOTED`, `NAMED_HEAD`). */
const LEAD_IN_REACH = 256;
/**
 * Of the paragraph still growing, this much is read for notes and closing
 * offers while the answer streams (the whole of it once it is finished):
 * reading all of it at every update would cost its length each time.
 */
const WINDOW = 256;

function firstNonSpace(text: string, from: number, to = text.length): number {
  NOT_SPACE.lastIndex = from;
  const m = NOT_SPACE.exec(text);
  return m && m.index < to ? m.index : -1;
}

function lastNonSpace(text: string, from: number, to: number): number {
  for (let i = to - 1; i >= from; i -= 1) if (!SPACE.test(text[i])) return i;
  return -1;
}

/**
 * One per streamed answer: `clean` with each newer text gives what
 * `extractAnswer` gives for it. While the answer streams (`final` false) the
 * rules about how the whole answer ends wait for its end: an answer in quotes
 * (the quotes are taken off once it is finished), and a closing offer or
 * notes heading that shows only past the first WINDOW characters of the last
 * paragraph. Then the text shown mostly extends the text shown before; it
 * changes before its end only when a line or paragraph that arrived changes
 * what is kept, about once per paragraph at most.
 */
export class StreamedClean {
  private text = '';
  /** Start of the first line not yet read whole. */
  private done = 0;
  /** Characters looked at, for the tests of the work done. */
  work = 0;
  /** First and last characters of the text that are not white space. */
  private start = -1;
  private end = -1;
  /** Last character not white space in the lines read whole. */
  private endRead = -1;

  /** The first draft: its body's start once its opening line is whole, and its end once closed. */
  private draftBody = -1;
  private draftEnd = -1;
  private draftFirst = -1;
  private draftSearched = -1;
  private draftLast = -1;

  /** Parts between separator lines that are not empty: how many, and the first two. */
  private partCount = 0;
  private kept: [number, number][] = [];
  private partFirst = -1;
  private partLast = -1;

  /** Paragraphs read whole (not empty), their text joined as `paragraphs` joins it. */
  private paragraphs: Paragraph[] = [];
  private joined = '';
  /** The growing paragraph so far, from its lines read whole. */
  private paraFirst = -1;
  private paraLast = -1;
  private paraHereIs = false;
  /** The first paragraph with a "here is ...:" line. */
  private hereIs = -1;
  /** Paragraphs that start notes. */
  private notes: number[] = [];
  /** Per paragraph: the first of the closing offers or rules that end at it, itself plus one for none. */
  private offers: number[] = [];
  /** Whether the first paragraph ends with a colon or opens as a remark. */
  private leadIn = false;

  /** After the first label line: where the answer starts, or where the look for it goes on. */
  private labelStart = -1;
  private label = -1;
  private labelSearched = -1;
  /** The text's first colon on its first line: -1 not found yet, -2 none. */
  private colon = -1;
  private colonSearched = -1;
  private named = false;

  clean(text: string, final: boolean): string {
    if (!text.startsWith(this.text)) this.reset();
    this.read(text);
    this.text = text;
    return this.result(text, final);
  }

  private reset() {
    Object.assign(this, new StreamedClean(), { work: this.work });
  }

  private read(text: string) {
    const from = this.text.length;
    this.work += text.length - from;
    const last = lastNonSpace(text, from, text.length);
    if (last >= 0) {
      this.end = last;
      if (this.start < 0) this.start = firstNonSpace(text, from);
    }
    for (let nl = text.indexOf('\n', Math.max(from, this.done)); nl >= 0; nl = text.indexOf('\n', this.done)) {
      this.line(text, this.done, nl);
      this.done = nl + 1;
    }
    if (this.start >= 0 && this.colon === -1) this.findColon(text);
  }

  private line(text: string, s: number, e: number) {
    const line = text.slice(s, e);
    const first = firstNonSpace(line, 0);
    const last = first < 0 ? -1 : lastNonSpace(line, first, line.length);
    if (first >= 0) this.endRead = s + last;
    // The first draft.
    if (this.draftBody < 0) {
      if (DRAFT_OPEN.test(line)) this.draftBody = e + 1;
    } else if (this.draftEnd < 0 && FENCE_CLOSE.test(line)) {
      this.draftEnd = Math.max(this.draftBody, s - 1);
    }
    // Separator lines.
    if (SEPARATOR_LINE.test(line)) {
      this.endPart();
    } else if (first >= 0) {
      if (this.partFirst < 0) this.partFirst = s + first;
      this.partLast = s + last;
    }
    // Paragraphs end at an empty line.
    if (s === e) {
      this.endParagraph(text);
    } else if (first >= 0) {
      if (this.paraFirst < 0) this.paraFirst = s + first;
      this.paraLast = s + last;
      if (this.hereIs < 0 && !this.paraHereIs) this.paraHereIs = HERE_IS.test(line);
    }
    // The first line that is only a label.
    if (this.labelStart < 0 && first >= 0) {
      const from = Math.max(s, this.start);
      if (LABEL_ONLY.test(text.slice(from, e))) this.labelStart = e + 1;
      else if (OTHER_BREAK.test(line)) {
        OTHER_BREAK.lastIndex = 0;
        for (const m of line.matchAll(OTHER_BREAK)) {
          const at = s + m.index + 1;
          if (at > from && LABEL_ONLY.test(text.slice(at, e))) {
            this.labelStart = e + 1;
            break;
          }
        }
      }
      OTHER_BREAK.lastIndex = 0;
    }
  }

  private endPart() {
    if (this.partFirst < 0) return;
    this.partCount += 1;
    if (this.kept.length < 2) this.kept.push([this.partFirst, this.partLast]);
    this.partFirst = -1;
    this.partLast = -1;
  }

  private endParagraph(text: string) {
    if (this.paraFirst >= 0) {
      const index = this.paragraphs.length;
      const body = text.slice(this.paraFirst, this.paraLast + 1);
      this.work += body.length;
      if (index === 0) this.leadIn = body.endsWith(':') || OPENING.test(body);
      if (this.paraHereIs && this.hereIs < 0) this.hereIs = index;
      if (NOTES_HEADING.test(body)) this.notes.push(index);
      const offer = CLOSING_OFFER.test(body) || RULE_ONLY.test(body);
      this.offers.push(!offer ? index + 1 : index > 0 && this.offers[index - 1] <= index - 1 ? this.offers[index - 1] : index);
      const at = index === 0 ? 0 : this.joined.length + 2;
      this.joined += index === 0 ? body : `\n\n${body}`;
      this.paragraphs.push({ first: this.paraFirst, last: this.paraLast, at });
    }
    this.paraFirst = -1;
    this.paraLast = -1;
    this.paraHereIs = false;
  }

  private findColon(text: string) {
    const from = Math.max(this.start, this.colonSearched);
    const to = Math.min(text.length, this.start + LEAD_IN_REACH);
    for (let i = from; i < to; i += 1) {
      if (text[i] === ':') {
        this.colon = i;
        this.named = NAMED_HEAD.test(text.slice(this.start, i + 1));
        return;
      }
      if (text[i] === '\n') {
        this.colon = -2;
        return;
      }
    }
    this.work += to - from;
    this.colonSearched = to;
    if (to === this.start + LEAD_IN_REACH) this.colon = -2;
  }

  /** `text` from `from` (not white space) to `to` (inclusive), or '' for an empty range. */
  private trimmed(text: string, from: number, to: number): string {
    return from < 0 || to < from ? '' : text.slice(from, to + 1);
  }

  private result(text: string, final: boolean): string {
    const partial = text.slice(this.done);
    // The first draft's body, however the rest reads.
    if (this.draftBody < 0 && DRAFT_OPEN.test(partial)) return '';
    if (this.draftBody >= 0) return this.draft(text, partial);
    // Exactly three parts between separator lines: the middle one.
    const partialSeparator = SEPARATOR_LINE.test(partial);
    const openPart = this.partFirst >= 0 || (!partialSeparator && firstNonSpace(partial, 0) >= 0);
    if (this.partCount + (openPart ? 1 : 0) === 3) return this.trimmed(text, ...this.kept[1]);

    // The paragraph still growing.
    const read = this.paragraphs.length;
    const openFirst = this.paraFirst >= 0 ? this.paraFirst : this.end >= this.done ? firstNonSpace(text, this.done) : -1;
    const total = read + (openFirst >= 0 ? 1 : 0);
    if (total === 0) return '';
    // Where the answer starts, after the lead-in: at paragraph `from`, or
    // within it at `at`.
    let from = 0;
    let at = -1;
    if (this.hereIs >= 0 && this.hereIs < total - 1) {
      from = this.hereIs + 1;
    } else if (this.labelStart >= 0 && this.labelAnswer(text) >= 0) {
      at = this.label;
    } else if (total >= 2 && this.leadIn) {
      from = 1;
    } else if (final && this.colon >= 0 && QUOTE_MARKS.includes(text[this.end])) {
      const quoted = QUOTED.exec(text.slice(this.start, this.end + 1));
      if (quoted) return unwrapQuotes(stripTrailingNotes(quoted[2].trim()));
    }
    if (from === 0 && at < 0 && this.named && this.colon >= 0 && SPACE.test(text[this.colon + 1] ?? '')) {
      at = firstNonSpace(text, this.colon + 1);
    }
    if (at >= 0) from = this.paragraphOf(at, read);
    const openText = () => text.slice(openFirst, this.end + 1);
    const window = () => (final ? openText() : text.slice(openFirst, Math.min(this.end + 1, openFirst + WINDOW)));

    // Notes and everything after them go.
    let end = total;
    const notes = this.notes.find((n) => n > from);
    if (notes !== undefined) end = notes;
    else if (openFirst >= 0 && read > from) {
      this.work += Math.min(WINDOW, this.end + 1 - openFirst);
      if (NOTES_HEADING.test(window())) end = read;
    }
    // Then the closing offers at the end, keeping the first paragraph.
    if (end - from > 1 && end === read + 1) {
      this.work += Math.min(WINDOW, this.end + 1 - openFirst);
      if (CLOSING_OFFER.test(window()) || RULE_ONLY.test(openText())) end = read;
    }
    if (end - from > 1 && end <= read) end = Math.max(from + 1, this.offers[end - 1]);

    let out =
      from < read
        ? this.trimmed(text, at >= 0 ? at : this.paragraphs[from].first, this.paragraphs[from].last)
        : this.trimmed(text, at >= 0 ? at : openFirst, this.end);
    const lastRead = Math.min(end, read);
    if (from + 1 < lastRead) {
      const p = this.paragraphs[lastRead - 1];
      out += this.joined.slice(this.paragraphs[from + 1].at - 2, p.at + p.last - p.first + 1);
    }
    if (end > read && from < read) out += `\n\n${openText()}`;
    return final && OPEN_QUOTES.includes(out[0]) && CLOSE_QUOTES.includes(out[out.length - 1]) ? unwrapQuotes(out) : out;
  }

  /** Where the answer after the label line starts; -1 while only white space follows it. */
  private labelAnswer(text: string): number {
    if (this.label < 0) {
      const from = Math.max(this.labelStart, this.labelSearched);
      this.label = firstNonSpace(text, from);
      this.work += (this.label < 0 ? text.length : this.label) - from;
      this.labelSearched = text.length;
    }
    return this.label;
  }

  /** The index of the paragraph that holds the character at `at`. */
  private paragraphOf(at: number, read: number): number {
    let lo = 0;
    let hi = read;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.paragraphs[mid].last < at) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  private draft(text: string, partial: string): string {
    let end = this.draftEnd;
    if (end < 0) end = FENCE_CLOSE.test(partial) ? Math.max(this.draftBody, this.done - 1) : text.length;
    if (this.draftFirst < 0) {
      const from = Math.max(this.draftBody, this.draftSearched);
      this.draftFirst = firstNonSpace(text, from);
      this.work += (this.draftFirst < 0 ? text.length : this.draftFirst) - from;
      this.draftSearched = text.length;
    }
    if (this.draftFirst < 0 || this.draftFirst >= end) return '';
    if (this.draftEnd >= 0 && this.draftLast < 0) this.draftLast = lastNonSpace(text, this.draftFirst, end);
    const last = this.draftEnd >= 0 ? this.draftLast : end === text.length ? this.end : this.endRead;
    return this.trimmed(text, this.draftFirst, last);
  }
}
