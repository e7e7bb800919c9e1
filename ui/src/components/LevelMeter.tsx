import { useEffect, useRef, useState } from 'react';

/** The meter's bars after a new level: clamped, pushed at the right, the oldest dropped. */
export function pushLevel(bars: number[], level: number): number[] {
  const v = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
  return [...bars.slice(1), v];
}

export const barHeight = (level: number): number => Math.max(0.12, Math.min(1, Math.sqrt(Math.max(0, level)) * 1.15));

/** Linear level to meter value: -62 dB and below is 0, -12 dB and above is 1. */
export function levelToMeter(l: number): number {
  if (!(l > 0)) return 0;
  return Math.min(1, Math.max(0, (20 * Math.log10(l) + 62) / 50));
}

export function LevelMeter({ level, bars = 14, height = 24, tone = 'accent', label }: { level: number | null; bars?: number; height?: number; tone?: string; label?: string }) {
  const [values, setValues] = useState<number[]>(() => new Array(bars).fill(0));
  const last = useRef(values);
  last.current = values;

  useEffect(() => {
    if (level == null) return;
    setValues((v) => pushLevel(v, level));
  }, [level]);

  useEffect(() => {
    const id = setInterval(() => {
      const v = last.current;
      if (v.every((x) => x < 0.01)) return;
      setValues(pushLevel(v, v[v.length - 1] * 0.6));
    }, 140);
    return () => clearInterval(id);
  }, []);

  return (
    <div className={`level-meter tone-${tone}`} style={{ height }} role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={1} aria-valuenow={values[values.length - 1]}>
      {values.map((v, i) => (
        <span key={i} className="level-bar" style={{ height: `${barHeight(v) * 100}%` }} />
      ))}
    </div>
  );
}
