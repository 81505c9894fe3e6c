import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, invoke } from '../../bridge';
import { useHistoryStore } from '../../overlay/historyStore';
import { useOverlayStore } from '../../overlay/store';
import { formatApprovalArgs, toolStepLabel } from '../../overlay/tools';
import type { ApprovalRequest, SessionEntry, ToolCallEntry } from '../../overlay/types';
import {
  CheckIcon,
  CodeIcon,
  CrossIcon,
  ImageIcon,
  LinkIcon,
  ShieldAlertIcon,
  SpinnerIcon,
  TextLinesIcon,
  TrashIcon,
} from './icons';
import styles from './Panels.module.css';

/** The latest step of an agent or control run. */
export function ToolLog({ toolCalls }: { toolCalls: ToolCallEntry[] }) {
  if (toolCalls.length === 0) return null;
  const last = toolCalls[toolCalls.length - 1];
  const tone = last.status === 'done' ? styles.done : last.status === 'error' ? styles.error : '';
  let trailing: string | null = null;
  if (toolCalls.length >= 2) trailing = `${toolCalls.length} steps`;
  else if (last.status !== 'pending' && typeof last.duration_ms === 'number') trailing = `${last.duration_ms}ms`;
  return (
    <div className={styles.toolLog}>
      <div className={`${styles.toolEntry} ${tone}`} data-status={last.status}>
        {last.status === 'pending' ? (
          <SpinnerIcon size={14} className={styles.spinner} />
        ) : last.status === 'done' ? (
          <CheckIcon size={14} />
        ) : (
          <CrossIcon size={14} />
        )}
        <span className={styles.toolLabel}>{toolStepLabel(last.name, last.args ?? {})}</span>
        {trailing && <span className={styles.toolMeta}>{trailing}</span>}
      </div>
    </div>
  );
}

function answer(request: ApprovalRequest, allow: boolean) {
  useOverlayStore.getState().setApproval(null);
  const cmd = allow ? 'approve_tool_call' : 'reject_tool_call';
  invoke(cmd, { callId: request.call_id }).catch((error) => console.error(`[Overlay] ${cmd} failed:`, errorText(error)));
}

/**
 * A risky tool call put before the user, denied after 30 seconds. Deny holds
 * the focus when the card opens and again after each shake (`focusSignal`),
 * which shows the overlay anew while the request still waits.
 */
export function ApprovalDialog({ request, focusSignal = 0 }: { request: ApprovalRequest; focusSignal?: number }) {
  const [left, setLeft] = useState(30);
  const denyRef = useRef<HTMLButtonElement>(null);
  const leftRef = useRef(30);

  useEffect(() => {
    if (focusSignal !== 0) denyRef.current?.focus();
  }, [focusSignal]);

  useEffect(() => {
    denyRef.current?.focus();
    leftRef.current = 30;
    setLeft(30);
    const timer = setInterval(() => {
      if (leftRef.current <= 1) {
        clearInterval(timer);
        leftRef.current = 0;
        setLeft(0);
        answer(request, false);
        return;
      }
      leftRef.current -= 1;
      setLeft(leftRef.current);
    }, 1000);
    return () => clearInterval(timer);
  }, [request]);

  return (
    <div className={styles.approvalOverlay}>
      <div className={styles.approvalCard} role="alertdialog" aria-labelledby="approval-title">
        <div className={styles.approvalHeader}>
          <ShieldAlertIcon size={18} className={styles.warnIcon} />
          <span id="approval-title">Permission needed</span>
        </div>
        <div className={styles.approvalDescription}>{request.description}</div>
        <pre className={styles.approvalArgs}>{formatApprovalArgs(request.tool, request.args ?? {})}</pre>
        <div className={styles.approvalRow}>
          <span className={styles.countdown}>Denies in {left}s</span>
          <button ref={denyRef} type="button" className={styles.denyBtn} onClick={() => answer(request, false)}>
            Deny
          </button>
          <button type="button" className={styles.allowBtn} onClick={() => answer(request, true)}>
            Allow
          </button>
        </div>
      </div>
    </div>
  );
}

function ContentIcon({ type }: { type: string }) {
  const Icon = type === 'code' ? CodeIcon : type === 'image' ? ImageIcon : type === 'url' ? LinkIcon : TextLinesIcon;
  return (
    <span role="img" aria-label={type} className={styles.historyIcon}>
      <Icon size={16} />
    </span>
  );
}

const TIME = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });

function when(timestamp: string): string {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? timestamp : TIME.format(d);
}

/**
 * One stored conversation in the history list, known to its callbacks by its
 * row key rather than its place. Drawn again only when its entry or selection
 * changes: moving the selection draws two rows, and a row deleted before it
 * does not draw it again.
 */
const HistoryRow = memo(function HistoryRow({
  entry,
  rowKey,
  selected,
  onOpen,
  onSelect,
  onRemove,
}: {
  entry: SessionEntry;
  rowKey: string;
  selected: boolean;
  onOpen: (key: string) => void;
  onSelect: (key: string) => void;
  onRemove: (id: string) => void;
}) {
  const tools = Array.isArray(entry.tool_calls) ? entry.tool_calls.length : 0;
  return (
    <div
      role="option"
      aria-selected={selected}
      className={`${styles.historyEntry} ${selected ? styles.selected : ''}`}
      onClick={() => onOpen(rowKey)}
      onMouseEnter={() => onSelect(rowKey)}
    >
      <ContentIcon type={entry.content_type} />
      <div className={styles.historyText}>
        <div className={styles.historyQuery}>{entry.query}</div>
        <div className={styles.historyMeta}>
          {when(entry.timestamp)}
          {tools > 0 && ` \u00b7 ${tools === 1 ? '1 tool' : `${tools} tools`}`}
        </div>
        {entry.context_preview && <div className={styles.historyPreview}>{entry.context_preview}</div>}
      </div>
      <button
        type="button"
        className={styles.deleteBtn}
        title="Delete"
        aria-label="Delete session"
        onClick={(e) => {
          e.stopPropagation();
          onRemove(entry.id);
        }}
      >
        <TrashIcon size={14} />
      </button>
    </div>
  );
});

/** Keys for the rows: each entry's id, made unique should two entries share one. */
function rowKeys(sessions: SessionEntry[]): string[] {
  const seen = new Map<string, number>();
  return sessions.map((s) => {
    const n = seen.get(s.id) ?? 0;
    seen.set(s.id, n + 1);
    return n === 0 ? s.id : `${s.id}\u0000${n}`;
  });
}

/** The stored conversations; opening one shows its answer in the overlay. */
export function HistoryPanel({ onClose }: { onClose: () => void }) {
  const sessions = useHistoryStore((s) => s.sessions);
  const [selected, setSelected] = useState(0);
  const listRef = useRef<HTMLDivElement>(null);
  const keys = rowKeys(sessions);
  // The rows' callbacks stay the same from one drawing to the next; they
  // find their row's place from its key when called.
  const latest = useRef({ sessions, keys, onClose });
  latest.current = { sessions, keys, onClose };

  useEffect(() => {
    void useHistoryStore.getState().load();
    listRef.current?.focus();
  }, []);
  useEffect(() => {
    setSelected((i) => (sessions.length === 0 ? 0 : i > sessions.length - 1 ? sessions.length - 1 : i));
  }, [sessions.length]);

  const openAt = useCallback((index: number) => {
    const entry = latest.current.sessions[index];
    if (!entry) return;
    useOverlayStore.getState().loadSession(entry.response, entry.query);
    latest.current.onClose();
  }, []);
  const open = useCallback((key: string) => openAt(latest.current.keys.indexOf(key)), [openAt]);
  const select = useCallback((key: string) => {
    const index = latest.current.keys.indexOf(key);
    if (index >= 0) setSelected(index);
  }, []);
  const remove = useCallback((id: string) => void useHistoryStore.getState().deleteSession(id), []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (sessions.length === 0) return;
    const n = sessions.length;
    switch (event.key) {
      case 'ArrowUp':
        setSelected((i) => (i <= 0 ? n - 1 : i - 1));
        break;
      case 'ArrowDown':
        setSelected((i) => (i >= n - 1 ? 0 : i + 1));
        break;
      case 'Enter':
        openAt(selected);
        break;
      case 'Delete':
      case 'Backspace':
        remove(sessions[selected].id);
        setSelected(Math.max(0, Math.min(selected, n - 2)));
        break;
      case 'Escape':
        onClose();
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  return (
    <div className={styles.historyPanel}>
      <div className={styles.historyHeader}>
        <span className={styles.historyTitle}>Session History</span>
        {sessions.length > 0 && (
          <button type="button" className={styles.textBtn} onClick={() => void useHistoryStore.getState().clearAll()}>
            Clear all
          </button>
        )}
        <button type="button" className={styles.textBtn} onClick={onClose}>
          Back
        </button>
      </div>
      <div className={styles.historyList} ref={listRef} tabIndex={0} onKeyDown={onKeyDown} role="listbox" aria-label="Sessions">
        {sessions.length === 0 ? (
          <div className={styles.historyEmpty}>No sessions yet</div>
        ) : (
          sessions.map((s, i) => (
            <HistoryRow
              key={keys[i]}
              entry={s}
              rowKey={keys[i]}
              selected={i === selected}
              onOpen={open}
              onSelect={select}
              onRemove={remove}
            />
          ))
        )}
      </div>
    </div>
  );
}
