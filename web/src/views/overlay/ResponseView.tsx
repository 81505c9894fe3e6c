import {
  memo,
  useCallback,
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
import { RENDER_STEP, StreamedMarkdown, nextStep, type SplitKind, type StreamPart } from '../../overlay/streamMarkdown';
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
 * rendered, shown as plain text after it until it is rendered again. Text
 * that only grew is added to what is shown, in boxes of about
 * COLUMN_BOX_TEXT characters that are laid out only near the view, so that
 * adding to it lays out only its last box.
 */
function AfterText({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const shown = useRef('');
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (!text.startsWith(shown.current)) {
      el.replaceChildren();
      shown.current = '';
    }
    const added = text.slice(shown.current.length);
    if (!added) return;
    let last = el.lastElementChild as HTMLElement | null;
    // A new box starts a line: the text before it ended with a line break.
    if (!last || ((last.textContent?.length ?? 0) >= COLUMN_BOX_TEXT && shown.current.endsWith('\n'))) {
      if (last) last.style.containIntrinsicBlockSize = `auto ${Math.round((last.textContent?.length ?? 0) * PX_PER_CHAR) + 20}px`;
      last = document.createElement('div');
      el.append(last);
    }
    last.append(added);
    shown.current = text;
  }, [text]);
  return <div ref={box} className={styles.after} />;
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

/** A block of at least this many characters of HTML may be drawn as a column of boxes (`inColumn`). */
const LONG_BLOCK = 16 * 1024;
/** About this many characters of text go into each box of such a column. */
const COLUMN_BOX_TEXT = 4 * 1024;
/** Pixels per character of text, for the height of a box of a column not laid out yet. */
const PX_PER_CHAR = 0.4;

/**
 * A long list or quotation (`block`, just drawn) as a column of boxes that
 * are laid out only near the view, each holding a copy of the block's
 * element with some of its items (or, for a quotation of one paragraph, some
 * of its lines, cut at line breaks): a block that could not be cut into
 * pieces as it streamed is one element however long, and laying it out whole
 * would take seconds. An ordered list's copies are numbered on. The column
 * looks as the block does (styles `column`).
 */
function inColumn(block: Element): void {
  const chain: Element[] = [block];
  let inner = block;
  if (block.tagName === 'BLOCKQUOTE' && block.childElementCount === 1 && block.firstElementChild!.tagName === 'P') {
    inner = block.firstElementChild!;
    chain.push(inner);
  } else if (block.tagName !== 'UL' && block.tagName !== 'OL' && block.tagName !== 'BLOCKQUOTE') {
    return;
  }
  const lines = inner.tagName === 'P';
  const runs: { nodes: Node[]; text: number }[] = [];
  let run: { nodes: Node[]; text: number } = { nodes: [], text: 0 };
  for (const node of [...inner.childNodes]) {
    if (run.text >= COLUMN_BOX_TEXT && (lines ? node.nodeName === 'BR' : node.nodeType === Node.ELEMENT_NODE)) {
      runs.push(run);
      run = { nodes: [], text: 0 };
      // A box starts a line, as the line break did.
      if (lines) continue;
    }
    run.nodes.push(node);
    run.text += node.textContent?.length ?? 0;
  }
  if (run.nodes.length > 0) runs.push(run);
  if (runs.length < 2) return;
  const column = document.createElement('div');
  column.className = styles.column;
  let number = block instanceof HTMLOListElement ? block.start : 1;
  for (const { nodes, text } of runs) {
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
    box.style.containIntrinsicBlockSize = `auto ${Math.round(text * PX_PER_CHAR) + 20}px`;
    box.append(top);
    column.append(box);
  }
  block.replaceWith(column);
}

/**
 * Blocks of HTML in one box. When the list only grew, the new blocks are
 * added after the ones shown, which are neither parsed nor laid out again.
 * `more` (plain text that lengthens the last paragraph) is kept in a text
 * node of its own at the end of the last block, and only ever set as text.
 */
const HtmlPart = memo(function HtmlPart({ blocks, more = '', after }: { blocks: string[]; more?: string; after?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const shown = useRef<string[]>([]);
  const moreNode = useRef<Text | null>(null);
  const afterBox = useAfterBox(after);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = shown.current;
    const grew = blocks.length >= before.length && before.every((html, i) => blocks[i] === html);
    if (!grew || blocks.length !== before.length) {
      moreNode.current?.remove();
      moreNode.current = null;
      const added = grew ? blocks.slice(before.length) : blocks;
      const first = grew ? el.childElementCount : 0;
      // The HTML comes from renderMarkdown, which sanitises it.
      if (grew) {
        for (const html of added) el.insertAdjacentHTML('beforeend', html);
      } else {
        el.innerHTML = blocks.join('');
      }
      if (added.some((html) => html.length >= LONG_BLOCK)) {
        for (const block of [...el.children].slice(first)) {
          if ((block.textContent?.length ?? 0) >= COLUMN_BOX_TEXT * 2) inColumn(block);
        }
      }
      shown.current = blocks;
    }
    const node = moreNode.current;
    if (node) {
      if (more.startsWith(node.data)) node.appendData(more.slice(node.data.length));
      else node.data = more;
    } else if (more) {
      moreNode.current = document.createTextNode(more);
      (el.lastElementChild ?? el).append(moreNode.current);
    }
  }, [blocks, more]);
  return (
    <>
      <div ref={box} className={styles.part} />
      {afterBox && <AfterText text={after ?? ''} />}
    </>
  );
});

const LINE_BREAK = '<br>';

/**
 * The most HTML, in characters, that a long block in pieces may hold to be
 * put into one element when it is finished: about 60 ms of layout in
 * WebKitGTK for a list, the costliest shape.
 */
const MERGED_SIZE = 16 * 1024;

function htmlSize(blocks: string[]): number {
  return blocks.reduce((size, block) => size + block.length, 0);
}

function partsSize(head: string, pieces: string[], rest: string): number {
  return pieces.reduce((size, piece) => size + piece.length, head.length + rest.length);
}

/**
 * While it streams, the rows of a long table go into boxes of this many, each
 * laid out only once it comes near the view: most rows of a fast answer have
 * scrolled past before they would be seen.
 */
const BOX_ROWS = 50;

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
 * The nodes of `nodes` in runs of about COLUMN_BOX_TEXT characters of text:
 * cut before an element (a list's item), or for a paragraph's `lines` at a
 * line break, which is left out (each run starts a line).
 */
function runsOf(nodes: DocumentFragment, lines: boolean): ChildNode[][] {
  const runs: ChildNode[][] = [];
  let run: ChildNode[] = [];
  let text = 0;
  for (const node of [...nodes.childNodes]) {
    if (text >= COLUMN_BOX_TEXT && (lines ? node.nodeName === 'BR' : node.nodeType === Node.ELEMENT_NODE)) {
      runs.push(run);
      run = [];
      text = 0;
      if (lines) continue;
    }
    run.push(node);
    text += node.textContent?.length ?? 0;
  }
  if (run.length > 0) runs.push(run);
  return runs;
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
 * own (all with the same, fixed columns, BOX_ROWS rows each in a box that is
 * laid out only near the view), each piece of a long list lists of its own,
 * each in such a box with about COLUMN_BOX_TEXT characters of its items (an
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
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    // A piece drawn before was rendered again (for a definition found after
    // it): the block is drawn again.
    const before = drawn.current;
    if (inside.current && (head !== before.head || before.pieces.some((piece, i) => pieces[i] !== piece))) {
      el.replaceChildren();
      inside.current = null;
      added.current = 0;
      restNodes.current = [];
    }
    if (!inside.current) {
      el.innerHTML = head;
      let top = el.firstElementChild;
      holder.current = el;
      for (let level = 0; level < quoted && top instanceof HTMLElement; level += 1) {
        holder.current = top;
        top = top.lastElementChild;
      }
      inside.current = into === 'table' ? (top?.querySelector('tbody') ?? null) : top;
      if (top instanceof HTMLOListElement) number.current = top.start + top.children.length;
    }
    const target = inside.current;
    const within = holder.current;
    if (!target || !within) return;
    within.classList.toggle(styles.apart, apart);
    const place = (html: string): ChildNode[] => {
      if (!apart) {
        const nodes = fragment(html);
        const list = [...nodes.childNodes];
        target.append(nodes);
        return list;
      }
      if (html === '') return [];
      if (into === 'paragraph') {
        // Boxes of about COLUMN_BOX_TEXT characters, each starting a line as
        // the line break it takes the place of.
        const boxes = runsOf(fragment(html.slice(LINE_BREAK.length)), true).map((nodes) => {
          const lines = document.createElement('span');
          lines.className = styles.lines;
          lines.append(...nodes);
          // Laid out only near the view, as a list's or a table's boxes.
          lines.style.containIntrinsicBlockSize = `auto ${Math.round((lines.textContent?.length ?? 0) * PX_PER_CHAR) + 20}px`;
          return lines;
        });
        target.append(...boxes);
        return boxes;
      }
      if (into === 'list') {
        // Items in boxes of about COLUMN_BOX_TEXT characters: a step that
        // adds many items lays out only the boxes near the view.
        let start = number.current;
        const boxes = runsOf(fragment(html), false).map((items) => {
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
      // Rows go into boxes of BOX_ROWS.
      const rows = [...fragment(html).children];
      const boxes: HTMLElement[] = [];
      for (let i = 0; i < rows.length; i += BOX_ROWS) {
        const table = document.createElement('table');
        table.createTBody().append(...rows.slice(i, i + BOX_ROWS));
        boxes.push(inBox(table, table.rows.length));
      }
      within.append(...boxes);
      return boxes;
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
        lines.replaceWith(document.createElement('br'), ...lines.childNodes);
      }
    }
    for (const html of pieces.slice(added.current)) {
      for (const box of place(html)) {
        const list = box instanceof Element ? box.firstElementChild : null;
        if (apart && list instanceof HTMLOListElement) number.current += list.children.length;
      }
    }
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

const CodeLines = memo(function CodeLines({ text }: { text: string }) {
  return <span className={styles.codeLines}>{text}</span>;
});

/**
 * A fenced code block: its finished pieces kept, each a box of its own, so a
 * growing block lays out only its last piece again.
 */
const CodePart = memo(function CodePart({ pieces, rest }: { pieces: string[]; rest: string }) {
  return (
    <div className={styles.part}>
      <pre>
        <code>
          {pieces.map((piece, i) => (
            <CodeLines key={i} text={piece} />
          ))}
          <span className={styles.codeLines}>{rest}</span>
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
 * Parts of an answer in one box (`PartGroup`): at most this many, and no more
 * once they hold GROUP_SIZE characters (a box that comes into view is laid
 * out in one go).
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
    for (let i = this.frozenParts; i < parts.length; i += 1) {
      const p = parts[i];
      const partBytes = partSize(p);
      group.parts.push(p);
      group.size += partBytes;
      group.version += `${p.key}:${partBytes},`;
      size += partBytes;
      if (group.parts.length === GROUP_PARTS || group.size >= GROUP_SIZE) {
        if (live.length === 0 && i < stable) {
          this.frozen.push(group);
          this.frozenParts = i + 1;
          this.frozenSize += group.size;
        } else {
          live.push(group);
        }
        group = { parts: [], size: 0, version: '' };
      }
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
 * whose drawing lagged behind its stream) is taken in step by step, a few
 * steps a task so that calls and input are answered in between, and without
 * drawing any step: then it is drawn once, whole.
 */
function useTakenIn(renderer: StreamedMarkdown, text: string, done: boolean): boolean {
  const [takenIn, setTakenIn] = useState<string | null>(null);
  const near = done && renderer.near(text);
  useEffect(() => {
    if (!done || near) return;
    let timer = 0;
    const work = () => {
      let steps = 0;
      while (steps < 2 && !renderer.stepTowards(text)) steps += 1;
      if (renderer.near(text)) setTakenIn(text);
      else timer = window.setTimeout(work, 0);
    };
    timer = window.setTimeout(work, 0);
    return () => clearTimeout(timer);
  }, [renderer, text, done, near]);
  return near || takenIn === text;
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
  const shown = useMemo(() => (clean && content ? cleaner.current!.clean(content, !streamed) : content), [content, clean, streamed]);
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
  return (
    <div ref={box} className={styles.assistantTurn} data-streamed={streamed ? '' : undefined}>
      <div className={`${styles.markdown} ${styles.parts}`}>
        {groups.map((group, g) => (
          <PartGroup
            key={g}
            group={group}
            scale={scale}
            after={g > 0 ? partEnd(groups[g - 1].parts.at(-1)!, finished) : ''}
            done={finished}
          />
        ))}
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
