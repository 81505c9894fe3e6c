import { useEffect, useRef, useState } from 'react';
import { errorText, openExternal } from '../../bridge';
import type { DetectedEntity, EntityAction, QuickAction, ShakeContext } from '../../overlay/types';
import {
  AppWindowIcon,
  AtIcon,
  CalendarIcon,
  CloseIcon,
  DollarIcon,
  FileIcon,
  FolderIcon,
  GlobeIcon,
  ImageIcon,
  ImageOffIcon,
  LinkIcon,
  NotePencilIcon,
  TagIcon,
  TextLinesIcon,
} from './icons';
import styles from './OverlayView.module.css';

const str = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));

export function lineCountLabel(text: string): string {
  const n = text.split('\n').length;
  return n === 1 ? '1 line' : `${n} lines`;
}

/** The first `max` characters followed by "…" when the text is longer. */
export function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}\u2026` : text;
}

interface TitleBarProps {
  context: ShakeContext | null;
  includeScreenshot: boolean;
  toggleScreenshot(): void;
  showNewChat: boolean;
  onNewChat(): void;
  onClose(): void;
  dragAttr: string;
}

export function OverlayTitleBar(p: TitleBarProps) {
  const drag = { [p.dragAttr]: '' };
  const c = p.context;
  const appName = str(c?.app_context?.app_name) || str(c?.window_title) || 'Nimbrel';
  const selected = str(c?.selected_text);
  return (
    <div className={styles.titleBar} {...drag}>
      <span className={`${styles.contextChip} ${styles.appChip}`} title={str(c?.window_title) || undefined} {...drag}>
        <AppWindowIcon size={14} />
        <span className={styles.chipText}>{appName}</span>
      </span>
      {selected !== '' && (
        <span className={styles.contextChip} {...drag}>
          <TextLinesIcon size={14} />
          <span>{lineCountLabel(selected)}</span>
        </span>
      )}
      {c &&
        (c.screenshot_b64 ? (
          <button
            type="button"
            className={`${styles.contextChip} ${styles.chipButton} ${p.includeScreenshot ? '' : styles.contextChipOff}`}
            aria-pressed={p.includeScreenshot}
            title="Include the screenshot taken at shake time. In Act mode the agent can still capture the screen itself."
            onClick={p.toggleScreenshot}
          >
            {p.includeScreenshot ? <ImageIcon size={14} /> : <ImageOffIcon size={14} />}
            <span>{p.includeScreenshot ? 'Screenshot on' : 'Screenshot off'}</span>
          </button>
        ) : (
          <span className={`${styles.contextChip} ${styles.contextChipOff}`} {...drag}>
            <ImageOffIcon size={14} />
            <span>No screenshot</span>
          </span>
        ))}
      <span className={styles.spacer} {...drag} />
      {p.showNewChat && (
        <button type="button" className={styles.iconBtn} title="New chat" aria-label="New chat" onClick={p.onNewChat}>
          <NotePencilIcon size={16} />
        </button>
      )}
      <button type="button" className={styles.iconBtn} title="Close (Esc)" aria-label="Close" onClick={p.onClose}>
        <CloseIcon size={16} />
      </button>
    </div>
  );
}

export function QuickActionChips({ actions, onPick }: { actions: QuickAction[]; onPick(prompt: string): void }) {
  return (
    <div className={styles.quickActions}>
      {actions.map((a, i) => (
        <button key={`${i}-${a.label}`} type="button" className={styles.chip} onClick={() => onPick(a.prompt)}>
          {a.label}
        </button>
      ))}
    </div>
  );
}

const ENTITY_ICONS: Record<string, typeof LinkIcon> = {
  url: LinkIcon,
  email: AtIcon,
  date: CalendarIcon,
  file_path: FileIcon,
  price: DollarIcon,
};

function EntityCard({ entity, busy, onReadFile }: { entity: DetectedEntity; busy: boolean; onReadFile(path: string): void }) {
  const [copied, setCopied] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const Icon = ENTITY_ICONS[entity.type] ?? TagIcon;
  const value = str(entity.value);

  const run = (action: EntityAction, index: number) => {
    const args = action.args ?? {};
    const fail = (error: unknown) => console.error(`[Overlay] ${action.tool} failed:`, errorText(error));
    switch (action.tool) {
      case 'open_url':
        openExternal(str(args.url)).catch(fail);
        break;
      case 'copy_to_clipboard':
        navigator.clipboard.writeText(str(args.text)).then(() => {
          setCopied(index);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(null), 2000);
        }, fail);
        break;
      case 'read_file':
        onReadFile(str(args.path));
        break;
      default:
        break;
    }
  };

  return (
    <div className={styles.entityCard}>
      <Icon size={14} className={styles.bannerIcon} />
      <span className={styles.entityValue} title={value}>
        {cut(value, 50)}
      </span>
      {(entity.actions ?? []).map((a, i) => (
        <button
          key={`${i}-${a.label}`}
          type="button"
          className={styles.entityBtn}
          disabled={a.tool === 'read_file' && busy}
          onClick={() => run(a, i)}
        >
          {copied === i ? 'Copied' : a.label}
        </button>
      ))}
    </div>
  );
}

export function ContextBanner({
  context,
  busy,
  onReadFile,
}: {
  context: ShakeContext | null;
  busy: boolean;
  onReadFile(path: string): void;
}) {
  const [whole, setWhole] = useState(false);
  useEffect(() => setWhole(false), [context]);
  if (!context) return null;
  const path = str(context.app_context?.file_path);
  const url = str(context.app_context?.browser_url);
  const selected = str(context.selected_text);
  const entity = context.entity ?? null;
  if (!selected && !path && !url && !entity) return null;
  const isCut = selected.length > 90 && !whole;
  return (
    <>
      {(path || url) && (
        <div className={styles.contextBanner}>
          {path ? <FolderIcon size={14} className={styles.bannerIcon} /> : <GlobeIcon size={14} className={styles.bannerIcon} />}
          <span className={styles.bannerText}>{path || url}</span>
        </div>
      )}
      {selected && (
        <button
          type="button"
          className={`${styles.contextBanner} ${styles.bannerButton}`}
          title={isCut ? 'Click to expand' : 'Click to collapse'}
          aria-expanded={!isCut}
          onClick={() => setWhole((w) => !w)}
        >
          <TextLinesIcon size={14} className={styles.bannerIcon} />
          <span className={styles.bannerText}>{isCut ? cut(selected, 90) : selected}</span>
        </button>
      )}
      {entity && <EntityCard entity={entity} busy={busy} onReadFile={onReadFile} />}
    </>
  );
}
