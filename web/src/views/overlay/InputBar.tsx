import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import type { OverlayStatus } from '../../overlay/types';
import { AlertCircleIcon, ArrowUpIcon, HistoryIcon, MicIcon, RobotIcon, SpinnerIcon, StopIcon } from './icons';
import styles from './InputBar.module.css';
import { VoiceVisualizer } from './VoiceVisualizer';

export interface InputBarProps {
  onSubmit(text: string): void;
  status: OverlayStatus;
  text: string;
  setText(text: string): void;
  act: boolean;
  toggleAct(): void;
  toggleHistory(): void;
  onRecordingChange(recording: boolean): void;
  agentName: string | null;
  onStop?: () => void;
  /** Raised when the overlay hides or a new shake comes: a running dictation is dropped. */
  discardSignal: number;
  /** Raised when a shake shows the overlay: the field takes the focus again. */
  focusSignal?: number;
}

/** One dictation, from the click on the microphone to its transcription. */
interface Dictation {
  media: MediaStream | null;
  discarded: boolean;
}

function stopTracks(media: MediaStream | null) {
  media?.getTracks().forEach((t) => t.stop());
}

const VOICE_FAILED = 'Voice input failed. Please type your query.';

/** The dictation error as shown: no leading "Error: ", at most 150 characters. */
export function dictationError(error: unknown): string {
  const text = errorText(error).replace(/^Error: /, '').slice(0, 150);
  return text || VOICE_FAILED;
}

export function placeholderFor(opts: { transcribing: boolean; busy: boolean; act: boolean; agentName: string | null }): string {
  if (opts.transcribing) return 'Transcribing\u2026';
  if (opts.busy) return 'Responding\u2026';
  if (opts.agentName) return opts.act ? `Tell ${opts.agentName} what to do on screen` : `Ask ${opts.agentName}`;
  if (opts.act) return 'Tell it what to do';
  return 'Ask about what you are pointing at';
}

function toBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

/** The question field, the Ask/Act switch, dictation, history and Send or Stop. */
export function InputBar(props: InputBarProps) {
  const { onSubmit, status, text, setText, act, toggleAct, toggleHistory, onRecordingChange, agentName, onStop, discardSignal } =
    props;
  const focusSignal = props.focusSignal ?? 0;
  const busy = status === 'thinking' || status === 'streaming';
  const [recording, setRecording] = useState(false);
  const [stream, setStream] = useState<MediaStream | null>(null);
  const [transcribing, setTranscribing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const recorderRef = useRef<MediaRecorder | null>(null);
  const dictationRef = useRef<Dictation | null>(null);
  const piecesRef = useRef<Blob[]>([]);
  const inputRef = useRef<HTMLInputElement>(null);
  const errorTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(props);
  latest.current = props;

  // The field takes the focus shortly after the bar shows and after dictation,
  // unless something else (the history list, the approval dialog) took it
  // in the meantime.
  useEffect(() => {
    if (recording || transcribing) return;
    const timer = setTimeout(() => {
      const holder = document.activeElement;
      if (holder && holder !== document.body && holder !== inputRef.current) return;
      inputRef.current?.focus();
    }, 50);
    return () => clearTimeout(timer);
  }, [recording, transcribing]);
  // Each shake shows the overlay for a new question: the field takes the
  // focus from whatever button had it (the close button the last time),
  // unless an approval question waits for an answer.
  useEffect(() => {
    if (focusSignal === 0 || recording || transcribing) return;
    if (document.querySelector('[role="alertdialog"]')) return;
    inputRef.current?.focus();
  }, [focusSignal]);
  useEffect(() => () => {
    if (errorTimer.current) clearTimeout(errorTimer.current);
  }, []);

  const showError = (message: string) => {
    setError(message);
    if (errorTimer.current) clearTimeout(errorTimer.current);
    errorTimer.current = setTimeout(() => setError(null), 8000);
  };

  const submit = () => {
    const trimmed = text.trim();
    if (busy || !trimmed) return;
    onSubmit(trimmed);
  };

  const startDictation = async () => {
    const dictation: Dictation = { media: null, discarded: false };
    dictationRef.current = dictation;
    onRecordingChange(true);
    try {
      const media = await navigator.mediaDevices.getUserMedia({ audio: true });
      dictation.media = media;
      if (dictation.discarded) {
        stopTracks(media);
        return;
      }
      const mimeType = MediaRecorder.isTypeSupported('audio/mp4') ? 'audio/mp4' : 'audio/webm';
      const recorder = new MediaRecorder(media, { mimeType });
      piecesRef.current = [];
      recorder.ondataavailable = (e) => {
        if (e.data && e.data.size > 0) piecesRef.current.push(e.data);
      };
      recorder.onstop = () => void finish(dictation, mimeType);
      recorder.start();
      recorderRef.current = recorder;
      setStream(media);
      setRecording(true);
    } catch (err) {
      console.error('[Overlay] Voice input could not start:', errorText(err));
      stopTracks(dictation.media);
      if (dictation.discarded) return;
      dictationRef.current = null;
      recorderRef.current = null;
      setRecording(false);
      setStream(null);
      onRecordingChange(false);
    }
  };

  const finish = async (dictation: Dictation, mimeType: string) => {
    stopTracks(dictation.media);
    if (dictation.discarded) return;
    setStream(null);
    setError(null);
    setTranscribing(true);
    try {
      const audioBase64 = await toBase64(new Blob(piecesRef.current, { type: mimeType }));
      const answer = await invoke<string>('transcribe_audio', { audioBase64, mimeType });
      if (dictation.discarded) return;
      const spoken = typeof answer === 'string' ? answer.trim() : '';
      if (spoken) {
        latest.current.setText(spoken);
        latest.current.onSubmit(spoken);
      }
    } catch (err) {
      if (!dictation.discarded) showError(dictationError(err));
    } finally {
      if (!dictation.discarded) {
        dictationRef.current = null;
        setTranscribing(false);
        latest.current.onRecordingChange(false);
      }
    }
  };

  // Hiding the overlay or a new shake ends a dictation without a word sent:
  // the microphone is released and nothing is transcribed.
  useEffect(() => {
    if (discardSignal === 0) return;
    const dictation = dictationRef.current;
    if (!dictation) return;
    dictation.discarded = true;
    dictationRef.current = null;
    const recorder = recorderRef.current;
    recorderRef.current = null;
    if (recorder && recorder.state !== 'inactive') recorder.stop();
    stopTracks(dictation.media);
    piecesRef.current = [];
    setRecording(false);
    setStream(null);
    setTranscribing(false);
    latest.current.onRecordingChange(false);
  }, [discardSignal]);

  const stopDictation = () => {
    const recorder = recorderRef.current;
    recorderRef.current = null;
    setRecording(false);
    recorder?.stop();
  };

  let row;
  if (error) {
    row = (
      <div className={styles.errorLine} role="alert" title={error}>
        <AlertCircleIcon size={16} />
        <span>{error}</span>
      </div>
    );
  } else if (recording && stream) {
    row = <VoiceVisualizer stream={stream} />;
  } else {
    row = (
      <input
        ref={inputRef}
        className={styles.input}
        aria-label="Message"
        autoComplete="off"
        spellCheck={false}
        disabled={busy || transcribing}
        placeholder={placeholderFor({ transcribing, busy, act, agentName })}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            submit();
          }
        }}
      />
    );
  }

  return (
    <div className={styles.inputBar}>
      <div className={styles.inputRow}>{row}</div>
      <div className={styles.controlRow}>
        {agentName && (
          <span className={styles.agentChip} title={`${agentName} answers`}>
            <RobotIcon size={14} />
            <span>{agentName}</span>
          </span>
        )}
        <div className={styles.modeSwitch} role="group" aria-label="Mode">
          <button type="button" aria-pressed={!act} title="Answers only" onClick={() => act && toggleAct()}>
            Ask
          </button>
          <button
            type="button"
            aria-pressed={act}
            title={agentName ? 'Takes over your mouse and keyboard until the task is done' : 'Can use tools on this computer'}
            onClick={() => !act && toggleAct()}
          >
            Act
          </button>
        </div>
        <span className={styles.spacer} />
        {!transcribing &&
          (recording ? (
            <button
              type="button"
              className={`${styles.micBtn} ${styles.micBtnActive}`}
              title="Stop recording"
              aria-label="Stop recording"
              onClick={stopDictation}
            >
              <StopIcon size={14} />
            </button>
          ) : (
            <button
              type="button"
              className={styles.micBtn}
              title="Voice input"
              aria-label="Start voice input"
              disabled={busy}
              onClick={() => void startDictation()}
            >
              <MicIcon size={16} />
            </button>
          ))}
        <button
          type="button"
          className={styles.historyToggleBtn}
          title="Session history (Ctrl+H)"
          aria-label="Toggle history"
          onClick={toggleHistory}
        >
          <HistoryIcon size={16} />
        </button>
        {busy && onStop ? (
          <button type="button" className={styles.stopBtn} onClick={onStop}>
            <StopIcon size={14} /> Stop
          </button>
        ) : (
          !recording &&
          !transcribing && (
            <button
              type="button"
              className={styles.sendBtn}
              title="Send (Enter)"
              disabled={busy || !text.trim()}
              onClick={submit}
            >
              {busy ? (
                <SpinnerIcon size={16} className={styles.spinner} role="img" aria-label="Responding" aria-hidden={false} />
              ) : (
                <>
                  Send <ArrowUpIcon size={14} strokeWidth={2.6} />
                </>
              )}
            </button>
          )
        )}
      </div>
    </div>
  );
}
