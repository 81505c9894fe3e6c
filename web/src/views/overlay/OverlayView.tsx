import { useCallback, useEffect, useRef, useState } from 'react';
import { DRAG_REGION_ATTR, errorText, invoke, onFocusChanged } from '../../bridge';
import { useCoreEvent } from '../../hooks/useCoreEvent';
import { useShakeOverlay } from '../../overlay/events';
import { useOverlayStore } from '../../overlay/store';
import { warmUpRendering } from '../../overlay/streamMarkdown';
import type { ConversationMessage, OverlaySettings, ShakeContext } from '../../overlay/types';
import { ContextBanner, OverlayTitleBar, QuickActionChips } from './CardParts';
import { InputBar } from './InputBar';
import styles from './OverlayView.module.css';
import { ApprovalDialog, HistoryPanel, ToolLog } from './Panels';
import { ResponseView } from './ResponseView';

// The faces an answer's text uses beyond the overlay's own (headings, bold
// text, code): loaded before the first answer, which would otherwise lay its
// text out again as each arrives.
const ANSWER_FACES = ['500 14px "Space Grotesk"', '600 13px "Space Grotesk"', '400 11.5px "JetBrains Mono"'];

export const COMPACT_OVERLAY_HEIGHT = 152;
export const QUICK_ACTIONS_OVERLAY_HEIGHT = 190;
export const EXPANDED_OVERLAY_HEIGHT = 460;

export const AGENT_DISPLAY_NAMES: Record<string, string> = {
  builtin: 'Nimbrel',
  claude: 'Claude Code',
  codex: 'Codex',
  antigravity: 'Antigravity',
  hermes: 'Hermes',
};

function logFailure(cmd: string) {
  return (error: unknown) => console.error(`[Overlay] ${cmd} failed:`, errorText(error));
}

/** Hides the window; for a loss of focus, the core skips it once the window was shown again since. */
export function hideOverlay(focusLost = false): void {
  invoke('hide_overlay', focusLost ? { focusLost: true } : {}).catch(logFailure('hide_overlay'));
}

/**
 * The card's shadow, drawn in four bands around the card instead of by the
 * card itself: the page is drawn without the accelerated compositor, where a
 * blurred shadow on the card is drawn again with everything that changes
 * inside the card (about a third of the page's drawing while an answer
 * streams). Each band holds a copy of the card's outline whose shadow shows
 * only in the band, so the pixels are the card's own shadow's.
 */
function CardShadow() {
  return (
    <div className={styles.cardShadow} aria-hidden="true">
      {[styles.shadowTop, styles.shadowBottom, styles.shadowLeft, styles.shadowRight].map((band) => (
        <div key={band} className={band}>
          <div />
        </div>
      ))}
    </div>
  );
}

/** The overlay window: context of the shake, question, answer and steps. */
export function OverlayView() {
  const { status, mode, hasResponse, conversationMessages, context, toolCalls, approval } = useShakeOverlay();
  const [input, setInput] = useState('');
  const [settings, setSettings] = useState<OverlaySettings | null>(null);
  const [act, setAct] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [includeScreenshot, setIncludeScreenshot] = useState(true);
  const [shakeCount, setShakeCount] = useState(0);
  const [emerging, setEmerging] = useState(false);
  const [recording, setRecording] = useState(false);
  const [dictationDiscards, setDictationDiscards] = useState(0);
  const lastHead = useRef<ConversationMessage | null>(null);
  const lastContext = useRef<ShakeContext | null>(null);

  const busy = status === 'thinking' || status === 'streaming';
  // Hiding from the page also drops a dictation in progress.
  const hide = useCallback((focusLost = false) => {
    setDictationDiscards((n) => n + 1);
    hideOverlay(focusLost);
  }, []);
  const agent = settings?.agent;
  const externalAgent = settings && typeof agent === 'string' && agent !== '' && agent !== 'builtin' ? agent : null;
  const agentName = externalAgent ? (AGENT_DISPLAY_NAMES[externalAgent] ?? externalAgent) : null;
  const expanded = historyOpen || status !== 'idle' || hasResponse || conversationMessages.length > 0;
  const quickActions = Array.isArray(context?.quick_actions) ? context.quick_actions : [];
  const quickShown =
    !historyOpen &&
    mode === 'chip' &&
    status === 'idle' &&
    !hasResponse &&
    settings?.quick_actions_enabled === true &&
    quickActions.length > 0;
  const height = expanded ? EXPANDED_OVERLAY_HEIGHT : quickShown ? QUICK_ACTIONS_OVERLAY_HEIGHT : COMPACT_OVERLAY_HEIGHT;

  // Once the page has settled, before the first answer.
  useEffect(() => {
    const timer = setTimeout(() => {
      warmUpRendering();
      for (const face of ANSWER_FACES) document.fonts?.load(face).catch(() => {});
    }, 1000);
    return () => clearTimeout(timer);
  }, []);

  // Settings and model at start.
  useEffect(() => {
    let live = true;
    (async () => {
      let config: OverlaySettings;
      try {
        config = await invoke<OverlaySettings>('get_config');
      } catch (error) {
        logFailure('get_config')(error);
        return;
      }
      if (!live) return;
      setSettings(config);
      const preferred = typeof config?.default_model === 'string' ? config.default_model.trim() : '';
      if (preferred) useOverlayStore.getState().setModel(preferred);
      let models: unknown;
      try {
        models = await invoke('list_models');
      } catch {
        return;
      }
      if (!live || !Array.isArray(models) || models.length === 0) return;
      const names = models.map(String);
      const lower = preferred.toLowerCase();
      if (preferred && names.some((n) => n.toLowerCase() === lower)) return;
      useOverlayStore.getState().setModel(names[0]);
    })();
    return () => {
      live = false;
    };
  }, []);

  useCoreEvent('shake-detected', () => {
    setShakeCount((n) => n + 1);
    setDictationDiscards((n) => n + 1);
  });
  useCoreEvent<{ default_model?: unknown }>('config-updated', (payload) => {
    const preferred = typeof payload?.default_model === 'string' ? payload.default_model.trim() : '';
    if (preferred) useOverlayStore.getState().setModel(preferred);
    invoke<OverlaySettings>('get_config').then(setSettings, logFailure('get_config'));
  });
  const emergeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useCoreEvent('control-finished', () => {
    setEmerging(true);
    if (emergeTimer.current) clearTimeout(emergeTimer.current);
    emergeTimer.current = setTimeout(() => setEmerging(false), 500);
  });
  useEffect(() => () => {
    if (emergeTimer.current) clearTimeout(emergeTimer.current);
  }, []);

  // Include the screenshot again with every new or dropped context.
  useEffect(() => setIncludeScreenshot(true), [context]);

  // The window's height, sent again at each shake and each new context.
  useEffect(() => {
    invoke('resize_overlay', { height }).catch(logFailure('resize_overlay'));
  }, [height, context, shakeCount]);

  // Hide on loss of focus, unless dictating or answering, or the window is
  // hidden already (a shake hides it to look at what lies under it, and shows
  // it again at once: hiding it on this loss would hide it after that).
  const focusState = useRef({ recording, busy });
  focusState.current = { recording, busy };
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    onFocusChanged((focused) => {
      const { recording: rec, busy: processing } = focusState.current;
      console.log('[Overlay] Focus changed:', focused, 'isRecording:', rec, 'isProcessing:', processing);
      if (!focused && !rec && !processing && document.visibilityState !== 'hidden') hide(true);
    }).then(
      (unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      },
      (error) => console.error('[Overlay] could not follow focus:', errorText(error)),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  // Escape closes the history or hides the window; Ctrl/Meta+H toggles the history.
  const historyRef = useRef(historyOpen);
  historyRef.current = historyOpen;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        // Taken here: a key the page leaves unhandled goes back to the
        // window, which is hidden by then, and the next key typed into the
        // window shown again would be lost with it.
        event.preventDefault();
        if (historyRef.current) setHistoryOpen(false);
        else hide();
      } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'h') {
        event.preventDefault();
        setHistoryOpen((open) => !open);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const submitQuery = useCallback(
    async (text: string) => {
      console.log('[Overlay] Submitting query:', text);
      const store = useOverlayStore.getState();
      setInput('');
      store.setStatus('thinking');
      setHistoryOpen(false);
      store.clearResponse();
      const history = store.conversationMessages;
      store.addUserMessage(text);
      const c = store.context;
      const contentType = typeof c?.content_type === 'string' ? c.content_type : 'unknown';
      const selected = c?.selected_text ?? null;
      const contextPreview = typeof selected === 'string' ? selected.slice(0, 80) : '';
      const screenshot = includeScreenshot && c?.screenshot_b64 ? c.screenshot_b64 : null;
      try {
        if (act) {
          store.setMode('act');
          await invoke('control_start', {
            task: {
              prompt: text,
              history,
              selectedText: selected,
              windowTitle: c?.window_title ?? null,
              appContext: c?.app_context ?? null,
              contentType,
            },
          });
        } else if (externalAgent) {
          store.setMode('act');
          const newSession = history[0] !== lastHead.current || !history.some((m) => m.role === 'assistant');
          const newContext = !!c && c !== lastContext.current;
          lastHead.current = useOverlayStore.getState().conversationMessages[0] ?? null;
          lastContext.current = c;
          await invoke('external_query', {
            prompt: text,
            newSession,
            newContext,
            selectedText: selected,
            screenshotB64: screenshot,
            windowTitle: c?.window_title ?? null,
            appContext: c?.app_context ?? null,
            contentType,
          });
        } else {
          const current = useOverlayStore.getState().model;
          console.log('[Overlay] Stream query invoke, model:', current, 'history:', history.length);
          store.setMode('ask');
          const args: Record<string, unknown> = {
            prompt: text,
            model: current,
            conversationHistory: history,
            query: text,
            contentType,
            contextPreview,
          };
          if (screenshot) args.images = [screenshot];
          if (typeof selected === 'string' && selected) args.selectedText = selected;
          await invoke('stream_query', args);
        }
      } catch (error) {
        const message = errorText(error);
        console.error('[Overlay] Query failed:', message);
        const s = useOverlayStore.getState();
        s.setStatus('error');
        s.appendChunk(`\n\n**Error:** ${message}`);
      }
    },
    [act, externalAgent, includeScreenshot],
  );

  const startNewChat = () => {
    invoke('cancel_agent', { discard: true }).catch(logFailure('cancel_agent'));
    const store = useOverlayStore.getState();
    const kept = store.context;
    store.reset();
    if (kept) {
      store.setContext(kept);
      if (!Array.isArray(kept.quick_actions) || kept.quick_actions.length === 0) store.setMode('ask');
    }
    lastHead.current = null;
    lastContext.current = null;
    setHistoryOpen(false);
    setInput('');
  };

  const stopRun = () => {
    useOverlayStore.getState().setApproval(null);
    invoke('cancel_agent', { discard: false }).catch(logFailure('cancel_agent'));
    invoke('control_stop').catch(logFailure('control_stop'));
  };

  // One run per click: the status turns to "thinking" at once, which keeps the
  // Read action disabled until the run's events move it on; a refused run
  // puts back the status it found.
  const readFile = (path: string) => {
    const prompt = `Read the file at path: ${path}`;
    const store = useOverlayStore.getState();
    if (store.status === 'thinking' || store.status === 'streaming') return;
    if (externalAgent) {
      void submitQuery(prompt);
      return;
    }
    const before = store.status;
    store.setStatus('thinking');
    invoke('agent_query', { prompt }).catch((error) => {
      logFailure('agent_query')(error);
      const now = useOverlayStore.getState();
      if (now.status === 'thinking') now.setStatus(before);
    });
  };

  const cardClass = [styles.overlayCard, busy ? styles.overlayCardGlow : '', emerging ? styles.overlayCardEmerge : '']
    .filter(Boolean)
    .join(' ');

  return (
    <div className={styles.overlayRoot} data-view="overlay">
      <CardShadow />
      <div className={cardClass}>
        {approval && <ApprovalDialog request={approval} focusSignal={shakeCount} />}
        <OverlayTitleBar
          context={context}
          includeScreenshot={includeScreenshot}
          toggleScreenshot={() => setIncludeScreenshot((v) => !v)}
          showNewChat={conversationMessages.length > 0 && (!!externalAgent || !busy)}
          onNewChat={startNewChat}
          onClose={() => hide()}
          dragAttr={DRAG_REGION_ATTR}
        />
        {quickShown && (
          <QuickActionChips
            actions={quickActions}
            onPick={(prompt) => {
              setInput(prompt);
              void submitQuery(prompt);
            }}
          />
        )}
        <div className={expanded ? styles.expandedArea : styles.collapsed}>
          {historyOpen ? (
            <HistoryPanel onClose={() => setHistoryOpen(false)} />
          ) : (
            <>
              {mode === 'act' && <ToolLog toolCalls={toolCalls} />}
              <ContextBanner context={context} busy={busy} onReadFile={readFile} />
              <ResponseView
                conversationMessages={conversationMessages}
                status={status}
                clean={settings?.clean_responses === true}
              />
            </>
          )}
        </div>
        <InputBar
          onSubmit={(t) => void submitQuery(t)}
          status={status}
          text={input}
          setText={setInput}
          act={act}
          toggleAct={() => setAct((v) => !v)}
          toggleHistory={() => setHistoryOpen((v) => !v)}
          onRecordingChange={setRecording}
          agentName={agentName}
          onStop={externalAgent || act ? stopRun : undefined}
          discardSignal={dictationDiscards}
          focusSignal={shakeCount}
        />
      </div>
    </div>
  );
}

