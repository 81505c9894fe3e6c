import { useEffect, useRef } from 'react';
import { DRAG_REGION_ATTR } from '../../bridge';
import { ArrowRightIcon, CrossIcon, SpinnerIcon } from '../../components/icons';
import { PermissionsPanel } from '../../components/PermissionsPanel';
import { useAccount } from '../../hooks/useAccount';
import mascotUrl from './mascot.svg';
import styles from './WelcomeView.module.css';
import { doneTitle, useWelcomeStore, welcomeStep } from './welcomeStore';

const dragRegion = { [DRAG_REGION_ATTR]: '' };

/** The first screen of the program and the screen of signing in. */
export function WelcomeView() {
  const account = useAccount();
  const pending = useWelcomeStore((s) => s.pending);
  const close = useWelcomeStore((s) => s.close);
  const step = welcomeStep(account, pending);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [close]);

  return (
    <div className={styles.panel} data-step={step}>
      <div className={styles.floor} aria-hidden="true" />
      <div className={styles.dragStrip} {...dragRegion} />
      <button type="button" className={styles.close} title="Close (Esc)" aria-label="Close" onClick={close}>
        <CrossIcon size={16} />
      </button>
      <div className={styles.columns}>
        <div className={styles.textColumn}>
          <div className={styles.brand}>Nimbrel</div>
          <div className={styles.stepArea} aria-live="polite">
            {step === 'start' && <StartStep key="start" accountKnown={account !== null} />}
            {step === 'waiting' && <WaitingStep key="waiting" />}
            {step === 'done' && <DoneStep key="done" name={account?.name ?? ''} />}
          </div>
        </div>
        <Stage step={step} />
      </div>
    </div>
  );
}

function StartStep({ accountKnown }: { accountKnown: boolean }) {
  const error = useWelcomeStore((s) => s.error);
  const signIn = useWelcomeStore((s) => s.signIn);
  return (
    <div className={styles.step} data-testid="step-start">
      <h1 className={styles.title}>
        Shake. Ask.
        <br />
        Done.
      </h1>
      <p className={styles.text}>Wave your mouse and an assistant appears beside it, ready to answer or do the job.</p>
      <div className={styles.buttons}>
        <button
          type="button"
          className={`${styles.button} ${styles.primary}`}
          disabled={!accountKnown}
          onClick={() => void signIn('create')}
        >
          Create account <ArrowRightIcon size={16} />
        </button>
        <button
          type="button"
          className={`${styles.button} ${styles.secondary}`}
          disabled={!accountKnown}
          onClick={() => void signIn('sign-in')}
        >
          Sign in
        </button>
      </div>
      {error !== '' && (
        <p className={styles.error} role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function WaitingStep() {
  const pending = useWelcomeStore((s) => s.pending);
  const signIn = useWelcomeStore((s) => s.signIn);
  const cancel = useWelcomeStore((s) => s.cancel);
  return (
    <div className={styles.step} data-testid="step-waiting">
      <h1 className={styles.title}>Finish in your browser.</h1>
      <p className={styles.text}>
        {pending === 'create' ? 'Create your account' : 'Sign in'} there, then this window updates by itself.
      </p>
      <div className={styles.waitingLine}>
        <SpinnerIcon size={15} className={styles.spinner} /> Waiting for you
      </div>
      <div className={styles.buttons}>
        <button
          type="button"
          className={`${styles.button} ${styles.secondary}`}
          onClick={() => pending && void signIn(pending)}
        >
          Open page again
        </button>
        <button type="button" className={`${styles.button} ${styles.quiet}`} onClick={cancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function DoneStep({ name }: { name: string }) {
  const close = useWelcomeStore((s) => s.close);
  const openSettings = useWelcomeStore((s) => s.openSettings);
  const start = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    start.current?.focus();
  }, []);
  return (
    <div className={styles.step} data-testid="step-done">
      <h1 className={styles.title}>{doneTitle(name)}</h1>
      <p className={styles.text}>Shake your mouse side to side, anywhere, to call your assistant.</p>
      <PermissionsPanel />
      <div className={styles.buttons}>
        <button ref={start} type="button" className={`${styles.button} ${styles.primary}`} onClick={close}>
          Start using it
        </button>
        <button type="button" className={`${styles.button} ${styles.secondary}`} onClick={() => void openSettings()}>
          Open settings
        </button>
      </div>
    </div>
  );
}

function Stage({ step }: { step: string }) {
  return (
    <div className={styles.stage} data-mode={step} aria-hidden="true">
      <div className={`${styles.ring} ${styles.ring1}`} />
      <div className={`${styles.ring} ${styles.ring2}`} />
      <div className={`${styles.ring} ${styles.ring3}`} />
      <img className={`${styles.mascot} ${styles.trail} ${styles.trailFar}`} src={mascotUrl} alt="" draggable={false} />
      <img className={`${styles.mascot} ${styles.trail} ${styles.trailNear}`} src={mascotUrl} alt="" draggable={false} />
      <img className={`${styles.mascot} ${styles.hero}`} src={mascotUrl} alt="" draggable={false} />
    </div>
  );
}
