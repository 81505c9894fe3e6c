import {
  createContext,
  memo,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type MouseEvent,
  type RefObject,
} from 'react';
import { errorText, invoke, openExternal } from '../../bridge';
import { extractAnswer, textForInsert } from '../../overlay/clean';
import { SAFE_ADDRESS } from '../../overlay/markdown';
import { StreamedClean } from '../../overlay/streamClean';
import { LINE_BREAK, RENDER_STEP, StreamedMarkdown, isLowSurrogate, nextStep, type SplitKind, type StreamPart } from '../../overlay/streamMarkdown';
import { useOverlayStore } from '../../overlay/store';
import type { ConversationMessage, OverlayStatus } from '../../overlay/types';
import { CheckIcon, CopyIcon, FlagIcon, InsertIcon, SpinnerIcon } from './icons';
import styles from './ResponseView.module.css';

interface Props {
  conversationMessages: ConversationMessage[];
  status: OverlayStatus;
  clean: boolean;
}

/** Handles clicks on links itself: only a plain click on a safe address opens it. */
function onLinkEvent(event: MouseEvent<HTMLElement>) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const link = target.closest('a');
  if (!link || !event.currentTarget.contains(link)) return;
  event.preventDefault();
  if (event.type !== 'click' || event.button !== 0) return;
  const href = link.getAttribute('href');
  if (href && SAFE_ADDRESS.test(href)) {
    openExternal(href).catch((error) => console.error('[Overlay] Opening the link failed:', errorText(error)));
  }
}

/**
 * Parts of an answer in a box that is laid out only near the view: most of a
 * fast answer has scrolled past, or not yet come into view, when its text is
 * added. Until it is first laid out the box is `size` times `scale` pixels
 * tall, as set when its parts last changed (`version`). A box whose parts
 * are all finished keeps its group, so it is not drawn again as the answer
 * grows.
 */
const PartGroup = memo(function PartGroup({
  group,
  scale,
  after,
  done,
}: {
  group: Group;
  scale: RefObject<number>;
  after: PartEnd;
  done: boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    box.current?.style.setProperty('contain-intrinsic-block-size', `auto ${Math.max(1, Math.round(group.size * scale.current))}px`);
    // The size and scale only set the height before the first layout.
  }, [group.version]);
  return (
    <div ref={box} className={styles.group} data-after={after || undefined}>
      {group.parts.map((p) =>
        p.kind === 'html' ? (
          <HtmlPart key={p.key} blocks={p.blocks} more={p.more} after={p.after} />
        ) : p.kind === 'split' ? (
          <SplitPart
            key={p.key}
            into={p.into}
            quoted={p.quoted ?? 0}
            head={p.head}
            pieces={p.pieces}
            rest={p.rest}
            after={p.after}
            apart={apartFrom(p, done)}
          />
        ) : (
          <CodePart key={p.key} pieces={p.pieces} rest={p.rest} />
        ),
      )}
    </div>
  );
});

/**
 * Text of a long growing block that arrived since the block was last
 * rendered, shown as plain text after it until it is rendered again, in
 * boxes laid out only near the view (`TextBoxes`): adding to it lays out only
 * its last box.
 */
function AfterText({ text }: { text: string }) {
  const box = useTextBoxes<HTMLDivElement>(text, (el) => new TextBoxes(el, () => document.createElement('div'), boxHeight, true));
  return <div ref={box} className={styles.after} />;
}

/** `text` drawn in boxes in an element (its ref, returned): the boxes are made once, by `make`. */
function useTextBoxes<E extends HTMLElement>(text: string, make: (el: E) => TextBoxes): RefObject<E | null> {
  const holder = useRef<E>(null);
  const boxes = useRef<TextBoxes | null>(null);
  useLayoutEffect(() => {
    const el = holder.current;
    if (!el) return;
    boxes.current ??= make(el);
    boxes.current.set(text);
    // `make` is used once.
  }, [text]);
  return holder;
}

/**
 * Whether a part has the box of its text shown after it (`AfterText`): from
 * the first such text on, kept even while there is none, as WebKit lays out
 * all of the part again whenever a box after it comes or goes (a loose
 * list's last line shows as text after it while it arrives, and not once it
 * is rendered).
 */
function useAfterBox(after: string | undefined): boolean {
  const kept = useRef(false);
  kept.current ||= !!after;
  return kept.current;
}

/** About this many characters of text go into each box of a column (`inColumn`). */
const COLUMN_BOX_TEXT = 4 * 1024;
/**
 * A block of at least this many characters of HTML may be drawn as a column
 * of boxes (`inColumn`): one with at least as many characters of text is.
 */
const LONG_BLOCK = 2 * COLUMN_BOX_TEXT;
/** Pixels per character of text, for the height of a box of a column not laid out yet. */
const PX_PER_CHAR = 0.4;

/** The height of a box of `chars` characters of text until it is laid out. */
function textHeight(chars: number): string {
  return `auto ${Math.round(chars * PX_PER_CHAR) + 20}px`;
}

/** The height of a box of `text` until it is laid out. */
function boxHeight(text: string): string {
  return textHeight(text.length);
}

/** Text or nodes (blocks of a list item, lines of raw HTML) in a box laid out only near the view. */
function textBox(...nodes: (Node | string)[]): HTMLElement {
  const box = document.createElement('div');
  box.className = styles.box;
  box.append(...nodes);
  box.style.containIntrinsicBlockSize = textHeight(box.textContent?.length ?? 0);
  return box;
}

const NEW_LINE = /\n/g;

/** The height of a box of code lines until it is laid out: as tall as its lines. */
function codeHeight(text: string): string {
  return `auto ${(text.match(NEW_LINE)?.length ?? 0) + 1}lh`;
}

/** A box of code lines, laid out only near the view. */
function codeBox(): HTMLElement {
  const box = document.createElement('span');
  box.className = `${styles.codeLines} ${styles.codeBox}`;
  return box;
}

/**
 * The text of a long code block (`code`, its element) in boxes of about
 * COLUMN_BOX_TEXT characters (`textRuns`), each laid out only near the view;
 * as a streamed block's pieces, a box ends a line without its line break.
 */
function codeInBoxes(code: Element): void {
  const boxes = textRuns((code.textContent ?? '').replace(/\n$/, ''), false).map((text) => {
    const box = codeBox();
    box.style.containIntrinsicBlockSize = codeHeight(text);
    box.textContent = text;
    return box;
  });
  code.replaceChildren(...boxes);
}

/**
 * A line longer than this is cut too, as laying it out costs as much as
 * laying out that many characters of short lines.
 */
const LONG_LINE = 2 * COLUMN_BOX_TEXT;

/**
 * Where the box of `text` that starts at `start` ends: after the first line
 * break at least COLUMN_BOX_TEXT characters on; in a line that goes on past
 * LONG_LINE characters, after its last space before that, or else there
 * (never inside a surrogate pair). -1 while the text ends first. Once not
 * -1 it is the same for any text that `text` starts, so text that grows is
 * cut where the whole text is. Reads at most LONG_LINE characters.
 */
function boxEnd(text: string, start: number): number {
  const from = start + COLUMN_BOX_TEXT - 1;
  const limit = start + LONG_LINE;
  if (text.length <= from) return -1;
  const line = text.slice(from, limit + 1).indexOf('\n');
  if (line >= 0) return from + line + 1;
  if (text.length <= limit) return -1;
  const space = text.slice(from, limit).lastIndexOf(' ');
  if (space >= 0) return from + space + 1;
  return isLowSurrogate(text.charCodeAt(limit)) ? limit - 1 : limit;
}

/**
 * `text` in runs of about COLUMN_BOX_TEXT characters (`boxEnd`): a run cut at
 * a line break keeps it for `breaks`, and a long line is cut at a space or
 * between characters.
 */
function textRuns(text: string, breaks: boolean): string[] {
  const runs: string[] = [];
  let from = 0;
  for (let cut = boxEnd(text, 0); cut >= 0; cut = boxEnd(text, from)) {
    runs.push(text.slice(from, !breaks && text[cut - 1] === '\n' ? cut - 1 : cut));
    from = cut;
  }
  if (from < text.length || runs.length === 0) runs.push(text.slice(from));
  return runs;
}

/**
 * Text that grows, in boxes of about COLUMN_BOX_TEXT characters cut where
 * `textRuns` cuts the whole text: new text goes into the last box and new
 * boxes, so a step lays out no box it did not change. Each box is a `make()`
 * element in `holder`, `height(its text)` tall until it is laid out; or,
 * given `lead` (the characters of text in the box `holder` is in), the
 * first box is a text node in `holder` itself, cut as if it held them (up to
 * a box's worth). A box cut at a line break keeps it for `breaks`. Text that
 * does not start with the text before is drawn again from its last box the
 * two share.
 */
class TextBoxes {
  private text = '';
  /** The boxes: a text node each, in its element or in `holder`; where the text of each starts. */
  private readonly nodes: Text[] = [];
  private readonly starts: number[] = [];

  constructor(
    private readonly holder: Element,
    private readonly make: () => HTMLElement,
    private readonly height: (text: string) => string,
    private readonly breaks: boolean,
    private readonly lead: number | null = null,
  ) {}

  set(text: string): void {
    if (!text.startsWith(this.text)) this.keepShared(text);
    if (this.nodes.length === 0) this.open(0);
    let start = this.starts.at(-1)!;
    const firstFrom = -Math.min(this.lead ?? 0, COLUMN_BOX_TEXT - 1);
    const end = () => boxEnd(text, this.nodes.length === 1 ? firstFrom : start);
    for (let cut = end(); cut >= 0; cut = end()) {
      this.fill(this.nodes.length - 1, text.slice(start, !this.breaks && text[cut - 1] === '\n' ? cut - 1 : cut));
      start = cut;
      this.open(start);
    }
    this.fill(this.nodes.length - 1, text.slice(start));
    this.text = text;
  }

  /** Takes all the boxes out. */
  clear(): void {
    for (const node of this.nodes) (node.parentNode === this.holder ? node : node.parentElement!).remove();
    this.nodes.length = 0;
    this.starts.length = 0;
    this.text = '';
  }

  /** Keeps the boxes that `text` draws the same (and the character after them, which their cut read). */
  private keepShared(text: string): void {
    let keep = this.nodes.length - 1;
    while (keep > 0 && !text.startsWith(this.text.slice(0, this.starts[keep] + 1))) keep -= 1;
    for (const node of this.nodes.splice(keep + 1)) node.parentElement!.remove();
    this.starts.length = this.nodes.length;
    this.text = this.text.slice(0, this.starts[keep] ?? 0);
    if (this.nodes.length > 0) this.nodes[keep].data = '';
  }

  private open(start: number): void {
    const node = document.createTextNode('');
    if (this.lead !== null && this.nodes.length === 0) {
      this.holder.append(node);
    } else {
      const box = this.make();
      box.append(node);
      this.holder.append(box);
    }
    this.nodes.push(node);
    this.starts.push(start);
  }

  private fill(box: number, text: string): void {
    const node = this.nodes[box];
    if (text.startsWith(node.data)) node.appendData(text.slice(node.data.length));
    else node.data = text;
    if (node.parentNode !== this.holder) node.parentElement!.style.containIntrinsicBlockSize = this.height(text);
  }
}

/**
 * A long block (`block`, just drawn) in boxes that are laid out only near
 * the view: a block that could not be cut into pieces as it streamed is one
 * element however long, and laying it out whole would take seconds. A list,
 * quotation, paragraph or heading becomes a column of boxes, each holding a
 * copy of the block's element with some of its items, blocks or lines (cut
 * at line breaks, a long line at a space; for a quotation of one paragraph,
 * its lines); an ordered list's copies are numbered on, and the column looks
 * as the block does (styles `column`). A code block's lines and a table's
 * rows (and a long row's cells) go into boxes inside it, a list item's
 * blocks into boxes in the item. Long blocks inside a list, item or
 * quotation are put into boxes first.
 */
function inColumn(block: Element): void {
  if ((block.textContent?.length ?? 0) < LONG_BLOCK) return;
  if (block.tagName === 'PRE' && block.childElementCount === 1 && block.firstElementChild!.tagName === 'CODE') {
    codeInBoxes(block.firstElementChild!);
    return;
  }
  if (block instanceof HTMLTableElement) {
    tableInBoxes(block);
    return;
  }
  const chain: Element[] = [block];
  let inner = block;
  if (block.tagName === 'BLOCKQUOTE' && block.childElementCount === 1 && block.firstElementChild!.tagName === 'P') {
    inner = block.firstElementChild!;
    chain.push(inner);
  } else if (CONTAINER.test(block.tagName)) {
    for (const child of [...block.childNodes]) {
      // Raw HTML, shown as text among the blocks.
      if (child instanceof Text) {
        if (child.length >= LONG_BLOCK) textInBoxes(child);
      } else if (child instanceof Element) {
        inColumn(child);
      }
    }
  } else if (!LINES.test(block.tagName)) {
    return;
  }
  if (block.tagName === 'LI') {
    blocksInBoxes(block);
    return;
  }
  const runs = runsIn(inner, LINES.test(inner.tagName));
  if (runs.length < 2) return;
  const column = document.createElement('div');
  column.className = styles.column;
  let number = block instanceof HTMLOListElement ? block.start : 1;
  for (const nodes of runs) {
    const top = chain[0].cloneNode(false) as Element;
    let holder = top;
    for (const link of chain.slice(1)) holder = holder.appendChild(link.cloneNode(false) as Element);
    holder.append(...nodes);
    if (top instanceof HTMLOListElement) {
      top.start = number;
      number += top.children.length;
    }
    const box = document.createElement('div');
    box.className = styles.piece;
    box.style.containIntrinsicBlockSize = textHeight(top.textContent?.length ?? 0);
    box.append(top);
    column.append(box);
  }
  block.replaceWith(column);
}

/**
 * The blocks (or for an item of text alone, the lines) of a long list item
 * after its first few KB, in boxes of about COLUMN_BOX_TEXT characters in
 * the item.
 */
function blocksInBoxes(item: Element): void {
  const lines = ![...item.children].some((child) => BLOCK.test(child.tagName));
  if (!lines) inlineInBoxes(item);
  const runs = runsIn(item, lines);
  if (runs.length < 2) return;
  if (lines) item.append(...runs[0]);
  for (const nodes of runs.slice(1)) item.append(textBox(...nodes));
}

/**
 * Long text among a list item's blocks (a tight item's lines before its
 * nested list) in boxes of its lines (`lineRuns`).
 */
function inlineInBoxes(item: Element): void {
  let inline: ChildNode[] = [];
  const box = (before: ChildNode | null) => {
    if (inline.reduce((text, node) => text + (node.textContent?.length ?? 0), 0) >= LONG_BLOCK) {
      const lines = document.createDocumentFragment();
      lines.append(...inline);
      const boxes = linesInBoxes(lines);
      if (before) before.before(...boxes);
      else item.append(...boxes);
    }
    inline = [];
  };
  for (const node of [...item.childNodes]) {
    if (node instanceof Element && BLOCK.test(node.tagName)) box(node);
    else inline.push(node);
  }
  box(null);
}

/** The content of `el` in boxes of its lines (`lineRuns`), taken out of it. */
function linesInBoxes(el: ParentNode): HTMLElement[] {
  return lineRuns(el).map((nodes) => textBox(...nodes));
}

/** Block elements that a list item may hold. */
const BLOCK = /^(?:P|H[1-6]|UL|OL|BLOCKQUOTE|PRE|TABLE|HR|DIV)$/;

/** Nodes taken out of a block to go into a box; `on` when they go on the line before them. */
type Run = ChildNode[] & { on?: true };

/**
 * The content of `el` (a paragraph, heading, list item or table cell of text,
 * or a paragraph's lines) in runs of about COLUMN_BOX_TEXT characters of
 * text, cut where `boxEnd` cuts its text, `<br>` being a line break: at a
 * line break, which is left out as each run starts a line, or in a long line
 * at a space or between two characters (that run goes `on` with the line).
 * Each run is taken out whole with the elements it sits in, at any depth (a
 * paragraph in bold gives runs in bold). The runs' nodes are left in `el`
 * when each cut lies between its own nodes, else taken out of it.
 */
function lineRuns(el: ParentNode): Run[] {
  // The text of `el`, and the text nodes and line breaks it comes from.
  const nodes: (Text | Element)[] = [];
  const starts: number[] = [];
  let text = '';
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node instanceof Text ? node.length === 0 : node.nodeName !== 'BR') continue;
    nodes.push(node as Text | Element);
    starts.push(text.length);
    text += node instanceof Text ? node.data.replace(NEW_LINE, ' ') : '\n';
  }
  // Each cut: the node the next run starts at, or the line break it takes the place of.
  const cuts: { at: ChildNode; line: boolean }[] = [];
  let n = 0;
  for (let cut = boxEnd(text, 0); cut >= 0 && cut < text.length; cut = boxEnd(text, cut)) {
    // The node of the run's last character.
    while (starts[n + 1] <= cut - 1) n += 1;
    const node = nodes[n];
    if (!(node instanceof Text)) {
      cuts.push({ at: node, line: true });
    } else if (cut - starts[n] < node.length) {
      nodes[n] = node.splitText(cut - starts[n]);
      starts[n] = cut;
      cuts.push({ at: nodes[n], line: false });
    } else {
      cuts.push({ at: nodes[n + 1], line: false });
    }
  }
  if (cuts.length === 0) return [[...el.childNodes]];
  const runs: Run[] = [];
  let on = false;
  if (cuts.every(({ at }) => at.parentNode === el)) {
    // Cut between nodes of `el` alone (a paragraph's line breaks): its nodes
    // are taken as they are.
    let run: Run = [];
    let next = 0;
    for (const node of [...el.childNodes]) {
      if (node === cuts[next]?.at) {
        runs.push(run);
        run = [];
        if (!cuts[next].line) run.on = true;
        next += 1;
        if (!run.on) {
          node.remove();
          continue;
        }
      }
      run.push(node);
    }
    runs.push(run);
    return runs;
  }
  const range = document.createRange();
  const take = () => {
    const run: Run = [...range.extractContents().childNodes];
    if (on) run.on = true;
    runs.push(run);
  };
  for (const { at, line } of cuts) {
    range.setStart(el, 0);
    range.setEndBefore(at);
    take();
    if (line) at.remove();
    on = !line;
  }
  range.selectNodeContents(el);
  take();
  return runs;
}

/** Long text (`node`) in boxes of about COLUMN_BOX_TEXT characters, cut at line ends. */
function textInBoxes(node: Text): void {
  node.replaceWith(...textRuns(node.data, true).map((text) => textBox(text)));
}

/** Elements made of lines, cut at their line breaks. */
const LINES = /^(?:P|H[1-6])$/;
/** Elements whose blocks inside may be long. */
const CONTAINER = /^(?:UL|OL|LI|BLOCKQUOTE)$/;

/**
 * A long table (just drawn) as a long table streams: its head and first rows
 * in a table, the other rows in tables of about COLUMN_BOX_TEXT characters,
 * each in a box laid out only near the view, all with the same fixed columns.
 */
function tableInBoxes(table: HTMLTableElement): void {
  const body = table.tBodies[0];
  const runs = body && table.tBodies.length === 1 ? runsOf(body) : [];
  if (runs.length > 1) body.replaceChildren(...runs[0]);
  // The rows of the later runs have theirs in boxes in their own tables (`rowsInBox`).
  cellsInBoxes(table);
  if (runs.length < 2) return;
  const column = document.createElement('div');
  column.className = `${styles.column} ${styles.apart}`;
  table.replaceWith(column);
  column.append(table, ...runs.slice(1).map((rows) => rowsInBox(rows)));
}

/** Table rows in a table of their own, in a box laid out only near the view. */
function rowsInBox(rows: ChildNode[]): HTMLElement {
  const table = document.createElement('table');
  table.createTBody().append(...rows);
  cellsInBoxes(table);
  return inBox(table, table.rows.length);
}

/**
 * The text of a table's long rows in boxes in their cells, all of it (a row
 * may have many cells), in runs of its lines (`lineRuns`).
 */
function cellsInBoxes(table: HTMLTableElement): void {
  for (const row of table.rows) {
    if ((row.textContent?.length ?? 0) < LONG_BLOCK) continue;
    for (const cell of row.cells) {
      if (cell.hasChildNodes()) cell.replaceChildren(...linesInBoxes(cell));
    }
  }
}

/**
 * Blocks of HTML in one box. When the list only grew, the new blocks are
 * added after the ones shown, which are neither parsed nor laid out again.
 * `more` (plain text that lengthens the last paragraph) is kept in text
 * of its own at the end of the last block, only ever set as text, and in
 * boxes after its first few KB (`TextBoxes`).
 */
const HtmlPart = memo(function HtmlPart({ blocks, more = '', after }: { blocks: string[]; more?: string; after?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const shown = useRef<string[]>([]);
  const moreBoxes = useRef<TextBoxes | null>(null);
  const afterBox = useAfterBox(after);
  const fills = useContext(LinkFillsOf);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = shown.current;
    // The blocks drawn are kept when more came after them, or when their
    // links were only filled in.
    const grew =
      blocks.length >= before.length &&
      (before.every((html, i) => blocks[i] === html) ||
        (fills !== null && fillLinks(el, before, blocks.slice(0, before.length), fills)));
    if (!grew || blocks.length !== before.length) {
      moreBoxes.current?.clear();
      moreBoxes.current = null;
      const added = grew ? blocks.slice(before.length) : blocks;
      // The HTML comes from renderMarkdown, which sanitises it.
      if (added.some((html) => html.length >= LONG_BLOCK)) {
        // Long blocks are cut into boxes before they join the page, where
        // moving their nodes would cost much more.
        const drawn = document.createElement('div');
        for (const html of added) drawn.insertAdjacentHTML('beforeend', html);
        for (const block of [...drawn.children]) inColumn(block);
        // Raw HTML, shown as text beside the blocks.
        for (const node of [...drawn.childNodes]) if (node instanceof Text && node.length >= LONG_BLOCK) textInBoxes(node);
        blocksInRuns(drawn.firstElementChild, grew ? el.lastElementChild : null);
        if (grew) el.append(...drawn.childNodes);
        else el.replaceChildren(...drawn.childNodes);
      } else if (grew) {
        for (const html of added) el.insertAdjacentHTML('beforeend', html);
      } else {
        el.innerHTML = blocks.join('');
      }
    }
    shown.current = blocks;
    if (more || moreBoxes.current) {
      // The first box counts the text of the blocks in the part's box.
      moreBoxes.current ??= new TextBoxes(blockIn(el.lastElementChild) ?? el, () => textBox(), boxHeight, false, el.textContent?.length ?? 0);
      moreBoxes.current.set(more);
    }
  }, [blocks, more]);
  return (
    <>
      <div ref={box} className={styles.part} />
      {afterBox && <AfterText text={after ?? ''} />}
    </>
  );
});

/** The block `el` is, or the last one in it when it is a box of blocks (`blocksInRuns`). */
function blockIn(el: Element | null): Element | null {
  return el?.classList.contains(styles.blocks) ? el.lastElementChild : el;
}

/** How a block ends, for the margin below it (`PartEnd`). */
function endOf(block: Element | null): PartEnd {
  if (!block) return '';
  if (/^H[1-3]$/.test(block.tagName)) return 'heading';
  return /^(?:P|PRE|UL|OL|BLOCKQUOTE|TABLE|DIV)$/.test(block.tagName) ? 'block' : '';
}

/**
 * The blocks from `from` on (one rendering's, just drawn: headings
 * one a line, say, with no empty line between them) in boxes of about
 * COLUMN_BOX_TEXT characters of text, each laid out only near the view, when
 * they hold more than a box's worth in all. A box keeps its blocks' margins
 * inside: a heading that starts one gives up the margin the box before ends
 * with (`data-after`), as in one flow; `before` is the block drawn before
 * them.
 */
function blocksInRuns(from: Element | null, before = from?.previousElementSibling ?? null): void {
  const nodes: ChildNode[] = [];
  for (let node: ChildNode | null = from; node; node = node.nextSibling) nodes.push(node);
  const texts = nodes.map((node) => node.textContent?.length ?? 0);
  if (nodes.length < 2 || texts.reduce((all, text) => all + text, 0) < LONG_BLOCK) return;
  let run: ChildNode[] = [];
  let text = 0;
  let after = endOf(blockIn(before));
  const box = () => {
    const blocks = run.filter((node): node is Element => node instanceof Element);
    if (blocks.length > 0) {
      const holder = document.createElement('div');
      holder.className = styles.blocks;
      if (after) holder.dataset.after = after;
      holder.style.containIntrinsicBlockSize = textHeight(text);
      run[0].before(holder);
      holder.append(...run);
      after = endOf(blocks.at(-1)!);
    }
    run = [];
    text = 0;
  };
  nodes.forEach((node, i) => {
    if (text >= COLUMN_BOX_TEXT && node instanceof Element) box();
    run.push(node);
    text += texts[i];
  });
  box();
}

/** Where the next link start tag (`<a>` or `<a …>`) in `html` from `from` begins, or -1. */
function nextLink(html: string, from: number): number {
  for (let at = html.indexOf('<a', from); at >= 0; at = html.indexOf('<a', at + 2)) {
    const next = html.charCodeAt(at + 2);
    if (next === 62 /* > */ || next === 32 /* space */) return at;
  }
  return -1;
}

/** Where the start tag at `at` ends (after its `>`; attribute values are in double quotes), or 0. */
function tagEnd(html: string, at: number): number {
  let quoted = false;
  for (let i = at; i < html.length; i += 1) {
    const c = html.charCodeAt(i);
    if (c === 34 /* " */) quoted = !quoted;
    else if (c === 62 /* > */ && !quoted) return i + 1;
  }
  return 0;
}

/** Whether `a` from `aFrom` and `b` from `bFrom` hold the same `length` characters. */
function sameRange(a: string, aFrom: number, b: string, bFrom: number, length: number): boolean {
  for (let i = 0; i < length; i += 1) if (a.charCodeAt(aFrom + i) !== b.charCodeAt(bFrom + i)) return false;
  return true;
}

/**
 * The attributes of link start tags, each tag parsed once for an answer
 * however many links get it (a label used all through the answer, defined at
 * its end).
 */
export class LinkStarts {
  private readonly parsed = new Map<string, Attr[]>();

  of(tag: string): Attr[] {
    let attributes = this.parsed.get(tag);
    if (!attributes) {
      // The HTML comes from renderMarkdown, which sanitises it.
      attributes = [...fragment(`${tag}</a>`).firstElementChild!.attributes];
      this.parsed.set(tag, attributes);
    }
    return attributes;
  }
}

/** Where the links a fill gives attributes go: `part` is the element the links are in. */
export interface LinkSink {
  starts: LinkStarts;
  add(part: Element, link: Element, attributes: Attr[]): void;
}

/**
 * Fills in the links of blocks drawn from `before` (in `el`) that `after`
 * gives an address, when that is all that changed (a reference defined after
 * the blocks that use it): each link whose start tag was `<a>` and is now
 * another goes to `fills` with the new tag's attributes, and nothing is
 * parsed or laid out again. False, giving nothing, when anything else
 * changed. The blocks are compared where they are, link start by link start.
 */
export function fillLinks(el: Element, before: string[], after: string[], fills: LinkSink): boolean {
  if (before.length !== after.length) return false;
  // Per link, in the order of the document: its new tag where it is filled.
  const tags: (string | null)[] = [];
  let any = false;
  for (let i = 0; i < before.length; i += 1) {
    const was = before[i];
    const now = after[i];
    let w = 0;
    let n = 0;
    for (;;) {
      const wa = nextLink(was, w);
      const na = nextLink(now, n);
      if ((wa < 0) !== (na < 0)) return false;
      if (wa < 0) {
        if (was.length - w !== now.length - n || !sameRange(was, w, now, n, was.length - w)) return false;
        break;
      }
      if (wa - w !== na - n || !sameRange(was, w, now, n, wa - w)) return false;
      const wEnd = tagEnd(was, wa);
      const nEnd = tagEnd(now, na);
      if (wEnd === 0 || nEnd === 0) return false;
      if (wEnd - wa === nEnd - na && sameRange(was, wa, now, na, wEnd - wa)) tags.push(null);
      else if (wEnd - wa === 3 /* <a> */) {
        tags.push(now.slice(na, nEnd));
        any = true;
      } else return false;
      w = wEnd;
      n = nEnd;
    }
  }
  if (!any) return true;
  const links = el.querySelectorAll('a');
  if (links.length !== tags.length) return false;
  tags.forEach((tag, k) => {
    if (tag !== null) fills.add(el, links[k], fills.starts.of(tag));
  });
  return true;
}

/** The most links the view sets in one task after those in view. */
const LINKS_A_TASK = 1000;

/**
 * The links filled in for an answer, set where they are seen first: those of
 * parts in view when the step is drawn (`settle`), the rest, nearest first,
 * at most LINKS_A_TASK a task after the next frame (a part with more over
 * several tasks), so that a label defined at the end of a long answer does
 * not hold the page while all its uses get their address.
 */
export class LinkFills implements LinkSink {
  readonly starts = new LinkStarts();
  /** Per part, its links to set and their attributes; those before `done` are set. */
  private readonly pending = new Map<Element, { links: Element[]; attributes: Attr[][]; done: number }>();
  private queue: Element[] = [];
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  add(part: Element, link: Element, attributes: Attr[]): void {
    let fill = this.pending.get(part);
    if (!fill) {
      fill = { links: [], attributes: [], done: 0 };
      this.pending.set(part, fill);
    }
    fill.links.push(link);
    fill.attributes.push(attributes);
  }

  /** Sets the links of the parts that `view` shows now and queues the rest. */
  settle(view: Element | null): void {
    if (this.pending.size === 0) return;
    const shown = view?.getBoundingClientRect();
    const away: [Element, number][] = [];
    for (const part of this.pending.keys()) {
      if (!part.isConnected) {
        this.pending.delete(part);
        continue;
      }
      if (!shown) {
        away.push([part, 0]);
        continue;
      }
      // A part's group box has its height even where it is not laid out.
      const box = (part.parentElement ?? part).getBoundingClientRect();
      const distance = box.bottom <= shown.top ? shown.top - box.bottom : box.top >= shown.bottom ? box.top - shown.bottom : -1;
      if (distance < 0) this.set(part);
      else away.push([part, distance]);
    }
    // The nearest last, taken first.
    this.queue = away.sort((a, b) => b[1] - a[1]).map(([part]) => part);
    if (this.queue.length > 0) this.later();
    else this.stop();
  }

  /** Stops setting queued links (the answer is no longer drawn). */
  stop(): void {
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** Sets the links of `part` still to set, at most `most` of them; how many it set. */
  private set(part: Element, most = Infinity): number {
    const fill = this.pending.get(part);
    if (!fill) return 0;
    const end = Math.min(fill.links.length, fill.done + most);
    for (let i = fill.done; i < end; i += 1) {
      for (const { name, value } of fill.attributes[i]) fill.links[i].setAttribute(name, value);
    }
    const count = end - fill.done;
    fill.done = end;
    if (end === fill.links.length) this.pending.delete(part);
    return count;
  }

  private later(): void {
    if (this.frame || this.timer !== null) return;
    const task = () => {
      this.timer = null;
      let count = 0;
      // A part with more links than a task sets is set over several tasks:
      // until it comes into view none of them is seen.
      while (this.queue.length > 0 && count < LINKS_A_TASK) {
        const part = this.queue.at(-1)!;
        count += this.set(part, LINKS_A_TASK - count);
        if (!this.pending.has(part)) this.queue.pop();
      }
      if (this.queue.length > 0) this.later();
    };
    // A hidden page draws no frames.
    if (document.visibilityState === 'hidden') this.timer = setTimeout(task, 0);
    else
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.timer = setTimeout(task, 0);
      });
  }
}

/** The link fills of the answer a part is drawn in. */
const LinkFillsOf = createContext<LinkSink | null>(null);

/**
 * The most HTML, in characters, that a long block in pieces may hold to be
 * put into one element when it is finished: no more text than a box of the
 * answer holds (16 KB of a list, the costliest shape, took WebKitGTK about
 * 60 ms to lay out).
 */
const MERGED_SIZE = 12 * 1024;

function htmlSize(blocks: string[]): number {
  return blocks.reduce((size, block) => size + block.length, 0);
}

function partsSize(head: string, pieces: string[], rest: string): number {
  return pieces.reduce((size, piece) => size + piece.length, head.length + rest.length);
}

/**
 * Pixels a table row or list item takes beside its text (padding, borders,
 * the space between items, its last line's unfilled end), for the height of
 * a box not laid out yet.
 */
const LINE_EXTRA = 10;

/**
 * `block` in a box that is laid out only near the view, `lines` rows or
 * items tall until then, their height guessed from their text: measuring a
 * laid-out piece instead would lay out, in WebKitGTK, every box of the answer
 * that waits for the view (most of the time a long answer took). Every frame
 * in which a long block changes walks all the boxes drawn in it, but not into
 * one that is not laid out: without the boxes that walk grows with the block.
 */
function inBox(block: HTMLElement, lines: number): HTMLElement {
  const box = document.createElement('div');
  box.className = styles.piece;
  const height = (block.textContent?.length ?? 0) * PX_PER_CHAR + lines * LINE_EXTRA;
  box.style.containIntrinsicBlockSize = `auto ${Math.round(height)}px`;
  box.append(block);
  return box;
}

/** Whether a long block stays in pieces: while it streams, and when too long to lay out at once. */
function apartFrom({ head, pieces, rest }: { head: string; pieces: string[]; rest: string }, done: boolean): boolean {
  return !done || partsSize(head, pieces, rest) > MERGED_SIZE;
}

/**
 * The nodes of `nodes` in runs of about COLUMN_BOX_TEXT characters of text,
 * cut before an element (a list's item, a table's row); left in place.
 */
function runsOf(nodes: ParentNode): Run[] {
  const runs: Run[] = [];
  let run: Run = [];
  let text = 0;
  for (const node of [...nodes.childNodes]) {
    if (text >= COLUMN_BOX_TEXT && node.nodeType === Node.ELEMENT_NODE) {
      runs.push(run);
      run = [];
      text = 0;
    }
    run.push(node);
    text += node.textContent?.length ?? 0;
  }
  if (run.length > 0) runs.push(run);
  return runs;
}

/** The content of `nodes` in runs: of a paragraph's `lines` (`lineRuns`), or of items or rows (`runsOf`). */
function runsIn(nodes: ParentNode, lines: boolean): Run[] {
  return lines ? lineRuns(nodes) : runsOf(nodes);
}

/** Nodes parsed from sanitised HTML, for any place (table rows as well). */
function fragment(html: string): DocumentFragment {
  const t = document.createElement('template');
  // The HTML comes from renderMarkdown, which sanitises it.
  t.innerHTML = html;
  return t.content;
}

/**
 * A long list, table or paragraph in pieces: the first piece's element is
 * set once, the finished pieces are added to it as they come, and only the
 * growing piece's nodes are replaced. A table lays out all its rows again
 * whenever one is added, a list all its items and a paragraph all its lines:
 * so while the answer streams each piece of a long table is tables of its
 * own (all with the same, fixed columns, about COLUMN_BOX_TEXT characters of
 * rows each in a box that is laid out only near the view), each piece of a
 * long list lists of its own, each in such a box with about COLUMN_BOX_TEXT
 * characters of its items (an
 * ordered one starting at the number its first item has in the whole list),
 * and each piece of a long paragraph boxes of its own of about as many
 * characters of its lines (each starting a line as the line break before it
 * does). Once the answer is
 * finished and all of it shown, the pieces of a block small enough to lay out
 * at once go into the one table, list or paragraph; a longer block stays in
 * its pieces, as laying it out whole would hold the page for seconds (a list
 * or paragraph in pieces looks the same as whole; a table keeps its fixed
 * columns). A block inside quotations (`quoted`) is drawn so inside the
 * innermost of them: its boxes are added there.
 */
const SplitPart = memo(function SplitPart({
  into,
  quoted,
  head,
  pieces,
  rest,
  after,
  apart,
}: {
  into: SplitKind;
  quoted: number;
  head: string;
  pieces: string[];
  rest: string;
  after?: string;
  /** Whether it is drawn in pieces (`apartFrom`): a block that stays so is not drawn again when the answer is finished. */
  apart: boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  const afterBox = useAfterBox(after);
  const inside = useRef<Element | null>(null);
  /** The element that holds the block's element and its boxes: the part, or the innermost quotation. */
  const holder = useRef<HTMLElement | null>(null);
  const added = useRef(0);
  const restNodes = useRef<ChildNode[]>([]);
  /** The number of the next list item, for a list in pieces that counts. */
  const number = useRef(0);
  /** The first piece and the finished pieces drawn. */
  const drawn = useRef<{ head: string; pieces: string[] }>({ head: '', pieces: [] });
  /** The nodes each finished piece was drawn as, while the block is in pieces. */
  const pieceNodes = useRef<ChildNode[][]>([]);
  /** The nodes of the first piece's first run, in the block's element, and the boxes of the rest of it. */
  const headNodes = useRef<ChildNode[]>([]);
  const headBoxes = useRef<ChildNode[]>([]);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    // Pieces drawn before were rendered again (for a definition found after
    // them): while the block is in pieces, those pieces (the first one's
    // items, rows or lines too, when the element around them is the same) are
    // drawn again in their places if they hold as many items as before; else
    // the whole block is.
    const before = drawn.current;
    let headRest: Run[] = [];
    let again: number[] = [];
    let headAgain: Run[] | null = null;
    if (inside.current && (head !== before.head || before.pieces.some((piece, i) => pieces[i] !== piece))) {
      for (const node of restNodes.current) node.remove();
      restNodes.current = [];
      again = pieces.length < before.pieces.length ? [] : before.pieces.flatMap((piece, i) => (pieces[i] !== piece ? [i] : []));
      if (head !== before.head && apart && headNodes.current.length > 0 && items(head) === items(before.head)) {
        // The first piece's element, emptied, must be the same as before.
        const was = document.createElement('div');
        was.innerHTML = before.head;
        const now = document.createElement('div');
        now.innerHTML = head;
        const wasInside = headOf(was, into, quoted).inside;
        const nowInside = headOf(now, into, quoted).inside;
        if (wasInside && nowInside) {
          const runs = runsIn(nowInside, into === 'paragraph');
          wasInside.replaceChildren();
          nowInside.replaceChildren();
          if (runs.length > 0 && was.innerHTML === now.innerHTML) headAgain = runs;
        }
      }
      // Pieces taken back (a rewrite) leave their nodes: the whole block is drawn again.
      const inPlace =
        pieces.length >= before.pieces.length &&
        (again.length > 0 || headAgain !== null) &&
        (head === before.head || headAgain !== null) &&
        apart &&
        again.every((i) => (pieceNodes.current[i]?.length ?? 0) > 0 && items(pieces[i]) === items(before.pieces[i]));
      if (!inPlace) {
        again = [];
        headAgain = null;
        pieceNodes.current = [];
        el.replaceChildren();
        inside.current = null;
        added.current = 0;
      }
    }
    if (!inside.current) {
      el.innerHTML = head;
      const found = headOf(el, into, quoted);
      const top = found.top;
      holder.current = found.holder;
      inside.current = found.inside;
      // The first piece is what the first step held, often many KB: all of
      // it but its first few KB goes into boxes as the pieces after it do.
      if (apart && inside.current) {
        const runs = runsIn(inside.current, into === 'paragraph');
        if (runs.length > 1) inside.current.replaceChildren(...runs[0]);
        headRest = runs.slice(1);
      }
      headNodes.current = apart && inside.current ? [...inside.current.childNodes] : [];
      headBoxes.current = [];
      if (apart && top instanceof HTMLTableElement) cellsInBoxes(top);
      if (apart && into === 'list') for (const item of [...(top?.children ?? [])]) inColumn(item);
      if (top instanceof HTMLOListElement) number.current = top.start + top.children.length;
    }
    const target = inside.current;
    const within = holder.current;
    if (!target || !within) return;
    within.classList.toggle(styles.apart, apart);
    // The runs of a piece (`runsIn`), in boxes.
    const inBoxes = (runs: Run[]): ChildNode[] => {
      if (into === 'paragraph') {
        // Boxes of about COLUMN_BOX_TEXT characters, each starting a line as
        // the line break it takes the place of, or going on with a long line.
        const boxes = runs.map((nodes) => {
          const lines = document.createElement('span');
          lines.className = styles.lines;
          if (nodes.on) lines.dataset.on = '';
          lines.append(...nodes);
          // Laid out only near the view, as a list's or a table's boxes.
          lines.style.containIntrinsicBlockSize = textHeight(lines.textContent?.length ?? 0);
          return lines;
        });
        target.append(...boxes);
        return boxes;
      }
      if (into === 'list') {
        // Items in boxes of about COLUMN_BOX_TEXT characters: a step that
        // adds many items lays out only the boxes near the view.
        let start = number.current;
        const boxes = runs.map((items) => {
          for (const item of items) if (item instanceof Element) inColumn(item);
          const list = target.cloneNode(false) as HTMLElement;
          list.append(...items);
          if (list instanceof HTMLOListElement) {
            list.start = start;
            start += list.children.length;
          }
          const box = inBox(list, list.children.length);
          box.classList.add(styles.items);
          return box;
        });
        within.append(...boxes);
        return boxes;
      }
      // Rows in boxes of about COLUMN_BOX_TEXT characters.
      const boxes = runs.map((rows) => rowsInBox(rows));
      within.append(...boxes);
      return boxes;
    };
    const place = (html: string): ChildNode[] => {
      if (!apart) {
        const nodes = fragment(html);
        const list = [...nodes.childNodes];
        target.append(nodes);
        return list;
      }
      if (html === '') return [];
      if (into !== 'paragraph') return inBoxes(runsIn(fragment(html), false));
      // A paragraph's piece starts a line, or goes on with a long line cut inside.
      const starts = html.startsWith(LINE_BREAK);
      const runs = runsIn(fragment(starts ? html.slice(LINE_BREAK.length) : html), true);
      if (!starts) runs[0].on = true;
      return inBoxes(runs);
    };
    const count = (boxes: ChildNode[]) => {
      for (const box of boxes) {
        const list = box instanceof Element ? box.firstElementChild : null;
        if (apart && list instanceof HTMLOListElement) number.current += list.children.length;
      }
    };
    for (const node of restNodes.current) node.remove();
    if (!apart && into === 'table') {
      for (const piece of [...within.children].slice(1)) {
        for (const body of piece.querySelectorAll('tbody')) target.append(...body.childNodes);
        piece.remove();
      }
    }
    if (!apart && into === 'list') {
      for (const box of [...within.children].slice(1)) {
        for (const list of box.children) target.append(...list.childNodes);
        box.remove();
      }
    }
    if (!apart && into === 'paragraph') {
      for (const lines of [...target.children].filter((c) => c.className === styles.lines)) {
        const start = lines instanceof HTMLElement && lines.dataset.on !== undefined ? [] : [document.createElement('br')];
        lines.replaceWith(...start, ...lines.childNodes);
      }
    }
    // Nodes drawn again in place of `old`, and those made with a list's
    // numbering from `start`.
    const inPlaceOf = (old: ChildNode[], nodes: ChildNode[]) => {
      old[0].before(...nodes);
      for (const node of old) node.remove();
    };
    const numberedFrom = (start: number | undefined, make: () => ChildNode[]): ChildNode[] => {
      const next = number.current;
      if (start !== undefined) number.current = start;
      const nodes = make();
      number.current = next;
      return nodes;
    };
    if (headAgain) {
      // The first run in place of the old one, the rest in place of its boxes.
      const [first, ...rest] = headAgain;
      if (into === 'table') {
        const rows = document.createElement('table');
        rows.createTBody().append(...first);
        cellsInBoxes(rows);
      }
      if (into === 'list') for (const item of first) if (item instanceof Element) inColumn(item);
      const old = headNodes.current;
      const top = into === 'table' ? target.parentElement : target;
      const after = headBoxes.current[0] ?? (into === 'paragraph' ? old.at(-1)!.nextSibling : top?.nextSibling ?? null);
      inPlaceOf(old, first);
      headNodes.current = first;
      const boxes = numberedFrom(target instanceof HTMLOListElement ? target.start + target.children.length : undefined, () => inBoxes(rest));
      if (after) after.before(...boxes);
      for (const node of headBoxes.current) node.remove();
      headBoxes.current = boxes;
    }
    for (const i of again) {
      const old = pieceNodes.current[i];
      // A list's items are numbered on from where the piece's first list started.
      const list = old[0] instanceof Element ? old[0].firstElementChild : null;
      const nodes = numberedFrom(list instanceof HTMLOListElement ? list.start : undefined, () => place(pieces[i]));
      inPlaceOf(old, nodes);
      pieceNodes.current[i] = nodes;
    }
    if (!apart) pieceNodes.current = [];
    if (headRest.length > 0) {
      headBoxes.current = inBoxes(headRest);
      count(headBoxes.current);
    }
    pieces.slice(added.current).forEach((html, k) => {
      const nodes = place(html);
      count(nodes);
      if (apart) pieceNodes.current[added.current + k] = nodes;
    });
    added.current = pieces.length;
    drawn.current = { head, pieces };
    restNodes.current = place(rest);
  }, [into, quoted, head, pieces, rest, apart]);
  return (
    <>
      <div ref={box} className={styles.part} />
      {afterBox && <AfterText text={after ?? ''} />}
    </>
  );
});

/**
 * In a long block's first piece drawn into `root`: the element its pieces'
 * boxes go into (the part, or the innermost of `quoted` quotations), the
 * block's element, and the one its items, rows or lines are in.
 */
function headOf(root: HTMLElement, into: SplitKind, quoted: number): { holder: HTMLElement; top: Element | null; inside: Element | null } {
  let top = root.firstElementChild;
  let holder = root;
  for (let level = 0; level < quoted && top instanceof HTMLElement; level += 1) {
    holder = top;
    top = top.lastElementChild;
  }
  return { holder, top, inside: into === 'table' ? (top?.querySelector('tbody') ?? null) : top };
}

/** How many list items a piece's HTML starts. */
function items(html: string): number {
  let n = 0;
  for (let at = html.indexOf('<li'); at >= 0; at = html.indexOf('<li', at + 3)) n += 1;
  return n;
}

/** Finished lines of a code block, in boxes of about COLUMN_BOX_TEXT characters (`textRuns`). */
const CodeLines = memo(function CodeLines({ text }: { text: string }) {
  return (
    <>
      {textRuns(text, false).map((run, i) => (
        <span key={i} className={`${styles.codeLines} ${styles.codeBox}`} style={{ containIntrinsicBlockSize: codeHeight(run) }}>
          {run}
        </span>
      ))}
    </>
  );
});

/** The growing lines of a code block, in boxes (`TextBoxes`): a step lays out only the boxes it adds to. */
function CodeRest({ text }: { text: string }) {
  const box = useTextBoxes<HTMLSpanElement>(text, (el) => new TextBoxes(el, codeBox, codeHeight, false));
  return <span ref={box} className={styles.codeRest} />;
}

/**
 * A fenced code block: its finished pieces kept, each in boxes of its own laid
 * out only near the view, so a growing block lays out only its last box
 * again and the boxes a step adds past the view not at all.
 */
const CodePart = memo(function CodePart({ pieces, rest }: { pieces: string[]; rest: string }) {
  return (
    <div className={styles.part}>
      <pre>
        <code>
          {pieces.map((piece, i) => (
            <CodeLines key={i} text={piece} />
          ))}
          <CodeRest text={rest} />
        </code>
      </pre>
    </div>
  );
});

/** The characters of HTML or code a part holds. */
function partSize(p: StreamPart): number {
  if (p.kind === 'html') return htmlSize(p.blocks) + (p.more?.length ?? 0) + (p.after?.length ?? 0);
  if (p.kind === 'split') return partsSize(p.head, p.pieces, p.rest) + (p.after?.length ?? 0);
  return htmlSize(p.pieces) + p.rest.length;
}

/**
 * How a part ends, for the margin below it: with a block spaced from the
 * next (a paragraph, code, a list, a quotation, a table), with a heading, or
 * with neither (a rule, a minor heading, a long table in pieces). A box of
 * parts keeps its blocks' margins inside, so the box after it takes this in
 * place of its first heading's margin collapsing with it (`data-after`).
 */
type PartEnd = 'block' | 'heading' | '';
const BLOCK_END = /<\/(?:p|pre|ul|ol|blockquote|table)>\s*$/;
const HEADING_END = /<\/h[1-3]>\s*$/;

function partEnd(p: StreamPart, done: boolean): PartEnd {
  if (p.kind === 'code') return 'block';
  if (p.kind === 'split') return p.into === 'table' && !p.quoted && apartFrom(p, done) ? '' : 'block';
  const last = p.blocks.at(-1) ?? '';
  return BLOCK_END.test(last) ? 'block' : HEADING_END.test(last) ? 'heading' : '';
}

/**
 * Parts of an answer in one box (`PartGroup`): at most this many, holding at
 * most GROUP_SIZE characters unless one part holds more (a box that comes
 * into view is laid out in one go).
 */
const GROUP_PARTS = 16;
const GROUP_SIZE = 8 * 1024;

interface Group {
  parts: StreamPart[];
  /** The characters its parts hold. */
  size: number;
  /** Changes whenever its parts do. */
  version: string;
}

function groupOf(parts: StreamPart[]): Group {
  const group: Group = { parts, size: 0, version: '' };
  for (const p of parts) {
    const partBytes = partSize(p);
    group.size += partBytes;
    group.version += `${p.key}:${partBytes},`;
  }
  return group;
}

/**
 * An answer's parts in boxes, kept from one update to the next: a full box of
 * parts that no longer change (the renderer's stable parts) is made once, so
 * each update draws only the parts still growing, not the whole answer. A
 * stable part rendered again (for a definition found after it) comes back
 * with its key: only its box is made again. From a part with another key on
 * (the text changed), the boxes are made anew.
 */
class Grouping {
  private frozen: Group[] = [];
  private frozenParts = 0;
  private frozenSize = 0;

  update(parts: StreamPart[], stable: number): { groups: Group[]; size: number } {
    let start = 0;
    for (let g = 0; g < this.frozen.length; g += 1) {
      const group = this.frozen[g];
      const end = start + group.parts.length;
      let same = end <= stable && end <= parts.length;
      let changed = false;
      for (let i = start; same && i < end; i += 1) {
        const was = group.parts[i - start];
        if (parts[i] === was) continue;
        changed = true;
        same = parts[i].key === was.key;
      }
      if (!same) {
        this.frozen = this.frozen.slice(0, g);
        this.frozenParts = start;
        this.frozenSize = this.frozen.reduce((size, kept) => size + kept.size, 0);
        break;
      }
      if (changed) {
        this.frozen[g] = groupOf(parts.slice(start, end));
        this.frozenSize += this.frozen[g].size - group.size;
      }
      start = end;
    }
    const live: Group[] = [];
    let size = this.frozenSize;
    let group: Group = { parts: [], size: 0, version: '' };
    // Ends the box whose last part is parts[last].
    const close = (last: number) => {
      if (live.length === 0 && last < stable) {
        this.frozen.push(group);
        this.frozenParts = last + 1;
        this.frozenSize += group.size;
      } else {
        live.push(group);
      }
      group = { parts: [], size: 0, version: '' };
    };
    for (let i = this.frozenParts; i < parts.length; i += 1) {
      const p = parts[i];
      const partBytes = partSize(p);
      // A part that would take the box past GROUP_SIZE starts the next.
      if (group.parts.length > 0 && group.size + partBytes > GROUP_SIZE) close(i - 1);
      group.parts.push(p);
      group.size += partBytes;
      group.version += `${p.key}:${partBytes},`;
      size += partBytes;
      if (group.parts.length === GROUP_PARTS || group.size >= GROUP_SIZE) close(i);
    }
    if (group.parts.length > 0) live.push(group);
    return { groups: this.frozen.concat(live), size };
  }
}

/**
 * `text` as the page renders it now: all of it, or while much of it is new,
 * the next step of it (RENDER_STEP characters), the following steps coming in
 * tasks of their own, so that calls and input are answered in between. Once
 * the answer is finished (`streamed` false) all of it is shown at once: the
 * finished answer is not held back behind the steps still to come.
 */
function useStepped(text: string, streamed: boolean): string {
  const shown = useRef('');
  // A step is due in a task of its own (its timer is set).
  const due = useRef(false);
  const latest = useRef(text);
  const timer = useRef(0);
  const [, next] = useReducer((n: number) => n + 1, 0);
  // A newer text that comes while a step is due waits for it: rendering a
  // step of its own now would hold the page for two steps in a row.
  const now = !streamed
    ? text
    : due.current && text.startsWith(shown.current)
      ? shown.current
      : nextStep(text, shown.current, RENDER_STEP);
  useLayoutEffect(() => {
    latest.current = text;
    const added = now.length - shown.current.length;
    if (now === shown.current) return;
    shown.current = now;
    if (now === text && added < RENDER_STEP / 4) return;
    clearTimeout(timer.current);
    due.current = true;
    timer.current = window.setTimeout(() => {
      due.current = false;
      if (latest.current !== shown.current) next();
    }, 0);
  }, [now, text]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return now;
}

/**
 * Whether `renderer` has taken in all of the finished answer `text` but its
 * last step, so that its final parts are a step's work away. A finished
 * answer far ahead of what was drawn (one opened from the history, or one
 * whose drawing lagged behind its stream) is taken in step by step, a step
 * a task so that calls and input are answered in between, and without
 * drawing any step: then it is drawn once, whole.
 */
function useTakenIn(renderer: StreamedMarkdown, text: string, done: boolean): boolean {
  // The text the renderer was last brought near; none once it steps towards
  // another (a text changed again before it was taken in).
  const takenIn = useRef<string | null>(null);
  const [, taken] = useReducer((n: number) => n + 1, 0);
  const near = done && renderer.near(text);
  useEffect(() => {
    if (!done || near) return;
    takenIn.current = null;
    let timer = 0;
    const work = () => {
      renderer.stepTowards(text);
      if (renderer.near(text)) {
        takenIn.current = text;
        taken();
      } else timer = window.setTimeout(work, 0);
    };
    timer = window.setTimeout(work, 0);
    return () => clearTimeout(timer);
  }, [renderer, text, done, near]);
  return near || takenIn.current === text;
}

const CARRIAGE_RETURN = /\r\n?/g;

/**
 * `text` with its line ends as line feeds, as Markdown reads them: the
 * answer is read by line feeds alone. The same for any text that `text`
 * starts (a carriage return at its end becomes the line feed it ends with).
 */
function lineFeeds(text: string): string {
  return text.includes('\r') ? text.replace(CARRIAGE_RETURN, '\n') : text;
}

/**
 * One answer, rendered block by block: a finished block once, the growing one
 * again. The streamed answer and the finished message it becomes are the same
 * turn, so finishing an answer renders nothing again.
 */
const AssistantTurn = memo(function AssistantTurn({
  content,
  clean,
  streamed,
  caret,
  onStep,
}: {
  content: string;
  clean: boolean;
  streamed: boolean;
  caret: boolean;
  /** Called after each render step is laid out. */
  onStep?: () => void;
}) {
  const renderer = useRef<StreamedMarkdown | null>(null);
  renderer.current ??= new StreamedMarkdown();
  const grouping = useRef<Grouping | null>(null);
  grouping.current ??= new Grouping();
  // Cleaned as it streams: each update reads only the text that arrived.
  const cleaner = useRef<StreamedClean | null>(null);
  cleaner.current ??= new StreamedClean();
  const shown = useMemo(() => {
    const text = lineFeeds(content);
    return clean && text ? cleaner.current!.clean(text, !streamed) : text;
  }, [content, clean, streamed]);
  const box = useRef<HTMLDivElement>(null);
  const stepped = useStepped(shown, streamed);
  // Finished once the answer is complete and all of it is shown.
  const done = !streamed && stepped === shown;
  const takenIn = useTakenIn(renderer.current, stepped, done);
  const drawn = useRef<StreamPart[]>([]);
  const parts = useMemo<StreamPart[]>(
    () => (!done ? renderer.current!.parts(stepped) : takenIn ? renderer.current!.finished(stepped) : drawn.current),
    [stepped, done, takenIn],
  );
  drawn.current = parts;
  // The parts drawn are the finished answer's.
  const finished = done && takenIn;
  // The answer's height per character of its parts, for the height of a box
  // of parts not laid out yet.
  const scale = useRef(0);
  const { groups, size } = useMemo(() => grouping.current!.update(parts, renderer.current!.stable), [parts]);
  useLayoutEffect(() => {
    const height = box.current?.offsetHeight ?? 0;
    if (size > 0 && height > 0) scale.current = height / size;
    onStep?.();
    // Once per step; the callback may change with every render.
  }, [groups]);
  // Links the parts filled in are set once the step is drawn and scrolled,
  // those in the response area's view first.
  const fills = useRef<LinkFills | null>(null);
  fills.current ??= new LinkFills();
  useLayoutEffect(() => fills.current!.settle(box.current?.parentElement ?? null));
  useEffect(() => () => fills.current!.stop(), []);
  return (
    <div ref={box} className={styles.assistantTurn} data-streamed={streamed ? '' : undefined}>
      <div className={`${styles.markdown} ${styles.parts}`}>
        <LinkFillsOf.Provider value={fills.current}>
          {groups.map((group, g) => (
            <PartGroup
              key={g}
              group={group}
              scale={scale}
              after={g > 0 ? partEnd(groups[g - 1].parts.at(-1)!, finished) : ''}
              done={finished}
            />
          ))}
        </LinkFillsOf.Provider>
      </div>
      {caret && <span className={styles.caret} aria-hidden="true" />}
    </div>
  );
});

/** The conversation, the streamed answer and the actions on the latest answer. */
export function ResponseView({ conversationMessages, status, clean }: Props) {
  const response = useOverlayStore((s) => s.response);
  const [copied, setCopied] = useState(false);
  const [inserting, setInserting] = useState(false);
  const areaRef = useRef<HTMLDivElement>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Kept at the end as the answer grows, in the frame that shows the new text.
  // Reading the height lays the page out, so the time since the text changed
  // is what showing it cost (painting aside); the store spaces the streamed
  // text's updates by it.
  const changedAt = useMemo(() => performance.now(), [response]);
  // The height of the answers when they were last kept at the end.
  const endHeight = useRef(0);
  const streaming = useRef(false);
  streaming.current = response !== '';
  useLayoutEffect(() => {
    const area = areaRef.current;
    if (area) {
      area.scrollTop = area.scrollHeight;
      endHeight.current = area.scrollHeight;
    }
    useOverlayStore.getState().noteShowCost(performance.now() - changedAt);
  }, [response, conversationMessages.length, changedAt]);
  useEffect(() => () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
  }, []);
  // The streamed answer is drawn in steps, some after the text changed: its
  // end is kept in view after each of them.
  const keepAtEnd = useCallback(() => {
    const area = areaRef.current;
    if (!area || !streaming.current) return;
    area.scrollTop = area.scrollHeight;
    endHeight.current = area.scrollHeight;
  }, []);
  // The parts of an answer are laid out only once they come near the view,
  // in the frame after they were added, which can change the answers' height
  // after they were scrolled to the end. An answer whose end is in view is
  // kept there, streamed or finished.
  const sizes = useRef<{ observer: ResizeObserver; seen: WeakSet<Element> } | null>(null);
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      const area = areaRef.current;
      if (!area) return;
      if (area.scrollTop + area.clientHeight >= endHeight.current - 1) area.scrollTop = area.scrollHeight;
      endHeight.current = area.scrollHeight;
    });
    sizes.current = { observer, seen: new WeakSet() };
    return () => {
      observer.disconnect();
      sizes.current = null;
    };
  }, []);
  useLayoutEffect(() => {
    const watch = sizes.current;
    if (!watch) return;
    for (const turn of areaRef.current?.children ?? []) {
      // Observing an element again would report its size again.
      if (watch.seen.has(turn)) continue;
      watch.seen.add(turn);
      watch.observer.observe(turn);
    }
  });

  const lastAnswer = [...conversationMessages].reverse().find((m) => m.role === 'assistant');
  const showActions = !!lastAnswer && (status === 'done' || status === 'error');
  const hasContent = conversationMessages.length > 0 || response !== '';

  // Nothing to paste (an empty draft block, say): no insert, the overlay stays.
  const insert = () => {
    if (!lastAnswer?.content || inserting) return;
    const text = textForInsert(lastAnswer.content);
    if (text.trim() === '') return;
    setInserting(true);
    invoke('insert_text', { text })
      .catch((error) => console.error('Insert failed:', errorText(error)))
      .finally(() => setInserting(false));
  };
  const copy = () => {
    if (!lastAnswer?.content) return;
    const text = clean ? extractAnswer(lastAnswer.content) : lastAnswer.content;
    navigator.clipboard
      .writeText(text)
      .then(() => {
        setCopied(true);
        if (copyTimer.current) clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), 2000);
      })
      .catch((error) => console.error('[Overlay] Copy failed:', errorText(error)));
  };
  const report = () => {
    if (!lastAnswer) return;
    invoke('report_reply', { text: lastAnswer.content }).catch((error) =>
      console.error('[Overlay] report_reply failed:', errorText(error)),
    );
  };

  // One list of turns: the streamed answer takes the key of the message it
  // becomes, so React keeps it (and its rendering) when it is finished.
  const turns = conversationMessages.map((m, i) =>
    m.role === 'user' ? (
      <div key={i} className={styles.userBubble}>
        {m.content}
      </div>
    ) : (
      <AssistantTurn key={i} content={m.content} clean={clean} streamed={false} caret={false} />
    ),
  );
  if (response !== '') {
    turns.push(
      <AssistantTurn
        key={conversationMessages.length}
        content={response}
        clean={clean}
        streamed
        caret={status === 'streaming'}
        onStep={keepAtEnd}
      />,
    );
  }

  return (
    <div
      ref={areaRef}
      className={`${styles.responseArea} ${hasContent ? styles.visible : ''}`}
      onClick={onLinkEvent}
      onAuxClick={onLinkEvent}
      onContextMenu={onLinkEvent}
    >
      {turns}
      {status === 'thinking' && response === '' && (
        <div className={styles.thinking}>
          <SpinnerIcon size={16} className={styles.spinner} />
          Thinking
        </div>
      )}
      {showActions && (
        <div className={styles.responseActions}>
          <button
            type="button"
            className={styles.insertBtn}
            disabled={inserting}
            title="Insert only the text to paste at your cursor"
            onClick={insert}
          >
            <InsertIcon size={14} />
            {inserting ? 'Inserting\u2026' : 'Insert'}
          </button>
          <button type="button" className={styles.copyBtn} title="Copy response" onClick={copy}>
            {copied ? <CheckIcon size={14} /> : <CopyIcon size={14} />}
            {copied ? 'Copied' : 'Copy'}
          </button>
          <button type="button" className={styles.reportBtn} title="Report this reply" aria-label="Report this reply" onClick={report}>
            <FlagIcon size={14} />
          </button>
        </div>
      )}
    </div>
  );
}
