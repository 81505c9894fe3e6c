import { useEffect, useRef } from 'react';
import styles from './InputBar.module.css';

const BARS = 36;

/** Level bars of the microphone while dictating. */
export function VoiceVisualizer({ stream }: { stream: MediaStream }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    const audio = new AudioContext();
    const source = audio.createMediaStreamSource(stream);
    const analyser = audio.createAnalyser();
    analyser.fftSize = 128;
    analyser.smoothingTimeConstant = 0.82;
    source.connect(analyser);
    const data = new Uint8Array(analyser.frequencyBinCount);

    const r = window.devicePixelRatio || 1;
    const resize = () => {
      const box = canvas.getBoundingClientRect();
      canvas.width = Math.round(box.width * r);
      canvas.height = Math.round(box.height * r);
    };
    resize();
    const observer = new ResizeObserver(resize);
    observer.observe(canvas);
    const colour = getComputedStyle(canvas).getPropertyValue('--accent').trim() || '#38bdf8';

    let phase = 0;
    let frame = 0;
    const draw = () => {
      const W = canvas.width;
      const H = canvas.height;
      const g = 2 * r;
      const w = Math.max(2 * r, (W - 37 * g) / BARS);
      const m = H / 2;
      analyser.getByteFrequencyData(data);
      ctx.clearRect(0, 0, W, H);
      ctx.fillStyle = colour;
      phase += 0.035;
      for (let i = 0; i < BARS; i += 1) {
        const level = data[Math.floor((i / BARS) * 64 * 0.55)] / 255;
        const v = level < 0.04 ? (Math.sin(phase + (2 * Math.PI * i) / BARS) * 0.5 + 0.5) * 0.08 : level;
        const t = (i / 35) * 2 - 1;
        const taper = 1 - 0.45 * t * t;
        const h = Math.max(2 * r, v * m * 1.75 * taper);
        const x = g + i * (w + g);
        const radius = Math.min(w / 2, w / 2, h);
        ctx.globalAlpha = 0.35 + 0.65 * v;
        ctx.beginPath();
        ctx.roundRect(x, m - h, w, 2 * h, radius);
        ctx.fill();
      }
      ctx.globalAlpha = 1;
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);

    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      source.disconnect();
      void audio.close();
    };
  }, [stream]);

  return <canvas ref={canvasRef} className={styles.visualizer} aria-hidden="true" />;
}
