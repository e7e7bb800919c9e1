// A round picture of the conversation state: 48 spokes whose lengths follow the recent audio
// level, coloured by mode, with a dashed threshold ring while listening and three circling dots
// while thinking.
import { useEffect, useRef } from 'react';
import { levelToMeter } from './LevelMeter';

export type VisualiserMode = 'idle' | 'listening' | 'thinking' | 'speaking' | 'problem';

const MODE_TOKEN: Record<VisualiserMode, string> = {
  idle: '--text-disabled',
  listening: '--success',
  thinking: '--accent',
  speaking: '--accent',
  problem: '--danger',
};

export const SPOKES = 48;

/** One frame of smoothing: quick to rise (30 ms), slow to fall (250 ms). */
export function smooth(current: number, target: number, dtSeconds: number): number {
  const dt = Math.min(0.1, Math.max(0, dtSeconds));
  const tau = target > current ? 0.03 : 0.25;
  return current + (target - current) * (1 - Math.exp(-dt / tau));
}

/** Shifts the history by one: older values fade by 0.985, the newest goes first. */
export function shiftHistory(history: number[], value: number, reducedMotion: boolean): number[] {
  if (reducedMotion) return new Array(SPOKES).fill(value);
  return [value, ...history.slice(0, SPOKES - 1).map((v) => v * 0.985)];
}

/** The history index a spoke shows (mirrored so both halves match). */
export const spokeIndex = (k: number): number => Math.min(SPOKES - 1, 2 * Math.min(k, SPOKES - k));

export const spokeOpacity = (v: number, idle: boolean): number => (idle ? 0.6 : 0.35 + 0.65 * Math.min(1, 1.4 * v + 0.15));

export function VoiceVisualiser({ mode, level, threshold = 0, size = 220, label }: { mode: VisualiserMode; level: number; threshold?: number; size?: number; label?: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const input = useRef({ mode, level, threshold });
  input.current = { mode, level, threshold };

  useEffect(() => {
    const cv = canvas.current;
    const ctx = cv?.getContext('2d');
    if (!cv || !ctx) return;
    const dpr = window.devicePixelRatio || 1;
    cv.width = size * dpr;
    cv.height = size * dpr;
    ctx.scale(dpr, dpr);

    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)');
    let history = new Array(SPOKES).fill(0);
    let value = 0;
    let last = performance.now();
    let colours = { mode: '', border: '', readAt: 0, forMode: '' as string };
    let dotsAngle = 0;
    let frame = 0;

    const readColours = (m: VisualiserMode, now: number) => {
      if (colours.forMode === m && now - colours.readAt < 1000) return;
      const style = getComputedStyle(document.documentElement);
      colours = {
        mode: style.getPropertyValue(MODE_TOKEN[m]).trim() || '#888',
        border: style.getPropertyValue('--border').trim() || '#ccc',
        readAt: now,
        forMode: m,
      };
    };

    const draw = (now: number) => {
      const { mode: m, level: l, threshold: th } = input.current;
      const dt = (now - last) / 1000;
      last = now;
      const reducedMotion = !!reduced?.matches;
      readColours(m, now);
      const target = m === 'listening' || m === 'speaking' ? levelToMeter(l) : 0;
      value = smooth(value, target, dt);
      history = shiftHistory(history, value, reducedMotion);

      const c = size / 2;
      const r = size * 0.33;
      ctx.clearRect(0, 0, size, size);
      ctx.lineCap = 'round';
      ctx.lineWidth = Math.max(2, size * 0.012);
      for (let k = 0; k < SPOKES; k++) {
        const v = history[spokeIndex(k)];
        const angle = -Math.PI / 2 + (k / SPOKES) * Math.PI * 2;
        const len = size * 0.15 * (0.06 + 0.94 * v);
        ctx.globalAlpha = spokeOpacity(v, m === 'idle');
        ctx.strokeStyle = v > 0.02 ? colours.mode : colours.border;
        ctx.beginPath();
        ctx.moveTo(c + Math.cos(angle) * r, c + Math.sin(angle) * r);
        ctx.lineTo(c + Math.cos(angle) * (r + len), c + Math.sin(angle) * (r + len));
        ctx.stroke();
      }
      ctx.globalAlpha = 1;
      if (m === 'listening' && th > 0) {
        const tr = r + size * 0.15 * (0.06 + 0.94 * levelToMeter(th));
        ctx.setLineDash([4, 5]);
        ctx.lineWidth = 1;
        ctx.strokeStyle = colours.mode;
        ctx.beginPath();
        ctx.arc(c, c, tr, 0, Math.PI * 2);
        ctx.stroke();
        ctx.setLineDash([]);
      }
      if (m === 'thinking') {
        if (!reducedMotion) dotsAngle += 2.2 * Math.min(0.1, dt);
        for (let i = 0; i < 3; i++) {
          const a = -Math.PI / 2 + dotsAngle - i * 0.45;
          ctx.globalAlpha = 1 - i * 0.3;
          ctx.fillStyle = colours.mode;
          ctx.beginPath();
          ctx.arc(c + Math.cos(a) * (r - size * 0.06), c + Math.sin(a) * (r - size * 0.06), size * 0.018, 0, Math.PI * 2);
          ctx.fill();
        }
        ctx.globalAlpha = 1;
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [size]);

  return <canvas ref={canvas} className="voice-visualiser" style={{ width: size, height: size }} role="img" aria-label={label} />;
}
