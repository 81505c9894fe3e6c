import type { CSSProperties } from 'react';
import type { ControlView } from '../../types';
import {
  BoldCheckIcon,
  BoldCrossIcon,
  HandIcon,
  PauseIcon,
  PlayIcon,
  ShieldWarningIcon,
  StopIcon,
} from './controlIcons';
import './controlbar.css';
import {
  controlSubtitle,
  controlTitle,
  isActivePhase,
  isFinalPhase,
  phaseHue,
  sendControl,
  useControlView,
} from './controlView';

/** A hotkey label in a small key box; nothing without a label. */
export function KeyHint({ label }: { label: string | null | undefined }) {
  if (!label) return null;
  return <kbd className="cb-key">{label}</kbd>;
}

function Orb({ phase }: { phase: ControlView['phase'] }) {
  let inner;
  if (phase === 'countdown') inner = <HandIcon size={20} />;
  else if (phase === 'done') inner = <BoldCheckIcon size={20} />;
  else if (phase === 'failed') inner = <BoldCrossIcon size={20} />;
  else inner = <span className="cb-dot" data-still={phase === 'paused' || phase === 'stopped' || undefined} />;
  return (
    <div className="cb-orb" aria-hidden="true">
      {inner}
    </div>
  );
}

/** The bar of a computer-control run: what happens now and the user's controls. */
export function ControlBarView() {
  const view = useControlView();
  // The empty holder stays transparent: nothing is drawn before the first status.
  if (!view) return <div data-view="controlbar" />;
  const { phase, keys } = view;
  const final = isFinalPhase(phase);
  const active = isActivePhase(phase);
  const style = { '--hue': phaseHue(phase) } as CSSProperties;

  let below = null;
  if (phase === 'countdown') {
    below = (
      <div className="cb-question" role="alertdialog" aria-labelledby="cb-q-first">
        <div className="cb-q-first" id="cb-q-first">
          <ShieldWarningIcon size={16} /> It will move the mouse and use the keyboard, and you can stop it any time.
        </div>
        <div className="cb-q-buttons">
          <button type="button" className="cb-btn cb-halt" onClick={() => sendControl('control_stop')}>
            Cancel
          </button>
          <button
            type="button"
            className="cb-btn"
            title="Go ahead without asking about risky steps such as terminals, Delete or system shortcuts. Its own questions to you are still asked."
            onClick={() => sendControl('control_begin', { all: true })}
          >
            Start, don't ask again
          </button>
          <button type="button" className="cb-btn cb-yes" onClick={() => sendControl('control_begin', { all: false })}>
            Start <KeyHint label={keys.play} />
          </button>
        </div>
      </div>
    );
  } else if (view.question) {
    const q = view.question;
    below = (
      <div className="cb-question" role="alertdialog" aria-labelledby="cb-q-first" key={q.id}>
        <div className="cb-q-first" id="cb-q-first">
          <ShieldWarningIcon size={16} /> {q.title}
        </div>
        {q.detail && <pre className="cb-detail">{q.detail}</pre>}
        <div className="cb-q-buttons">
          <button type="button" className="cb-btn" onClick={() => sendControl('control_answer', { id: q.id, allow: false })}>
            Deny <KeyHint label={keys.deny} />
          </button>
          <button
            type="button"
            className="cb-btn cb-yes"
            onClick={() => sendControl('control_answer', { id: q.id, allow: true })}
          >
            Allow <KeyHint label={keys.allow} />
          </button>
          <button
            type="button"
            className="cb-btn"
            title="Allow this and every later step of this task without asking. Your own Stop and Pause still work."
            onClick={() => sendControl('control_answer', { id: q.id, allow: true, rest: true })}
          >
            Allow all
          </button>
        </div>
      </div>
    );
  } else if (!final) {
    below = (
      <div className="cb-hints">
        <span>
          <KeyHint label={keys.play} />
          {active ? ' pause' : ' play'}
        </span>
        <span>
          <KeyHint label={keys.stop} /> stop
        </span>
        <span>Move your mouse to take over</span>
      </div>
    );
  }

  return (
    <div className="cb-root" style={style} data-view="controlbar">
      <div className="cb-bar" data-phase={phase}>
        <div className="cb-row">
          <Orb phase={phase} />
          <div className="cb-text" role="status">
            <div className="cb-title">{controlTitle(view)}</div>
            <div className="cb-sub" title={view.instruction}>
              {controlSubtitle(view)}
            </div>
          </div>
          {!final && phase !== 'countdown' && (
            <div className="cb-controls">
              <button
                type="button"
                className="cb-btn"
                disabled={phase === 'asking'}
                onClick={() => sendControl('control_toggle')}
              >
                {active ? (
                  <>
                    <PauseIcon /> Pause
                  </>
                ) : (
                  <>
                    <PlayIcon /> Play
                  </>
                )}
              </button>
              <button type="button" className="cb-btn cb-halt" onClick={() => sendControl('control_stop')}>
                <StopIcon /> Stop
              </button>
            </div>
          )}
        </div>
        {below}
      </div>
    </div>
  );
}
