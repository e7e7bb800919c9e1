// Audio & testing: the microphone and speaker the voice test uses, a microphone test with a level
// bar and a short test tone. Device access stays in the page; only the chosen ids are saved.
import { useEffect, useRef, useState } from 'react';
import { Button, ProgressBar } from '../../components/display';
import { Select, SettingRow } from '../../components/forms';
import { tr } from '../../i18n';
import type { Settings } from '../../stores/settings';
import { deviceChoices, micError, micLevel, type DeviceLike } from './logic';

/** Whether an audio context can play on a chosen output (Chromium's setSinkId). */
const canChooseOutput = (): boolean => typeof AudioContext !== 'undefined' && 'setSinkId' in AudioContext.prototype;

function useDevices(): [DeviceLike[], () => void] {
  const [devices, setDevices] = useState<DeviceLike[]>([]);
  const read = () => {
    const md = navigator.mediaDevices;
    if (!md?.enumerateDevices) return;
    md.enumerateDevices().then(
      (list) => setDevices(list.map((d) => ({ deviceId: d.deviceId, kind: d.kind, label: d.label }))),
      () => setDevices([]),
    );
  };
  useEffect(() => {
    read();
    const md = navigator.mediaDevices;
    md?.addEventListener?.('devicechange', read);
    return () => md?.removeEventListener?.('devicechange', read);
  }, []);
  return [devices, read];
}

interface MicTest {
  stream: MediaStream;
  ctx: AudioContext;
  frame: number;
}

export function AudioSection({ settings, pending, save }: { settings: Settings; pending: Set<string>; save: (patch: Partial<Settings>) => Promise<void> }) {
  const a = tr().settings.audio;
  const [devices, reread] = useDevices();
  const [level, setLevel] = useState(0);
  const [running, setRunning] = useState(false);
  // Whether the microphone is really being read (`running` is already true while its permission
  // is asked); the row says which, for whoever looks at the page from outside.
  const [live, setLive] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const test = useRef<MicTest | null>(null);
  const input = (settings.audio_input_device as string | null) ?? '';
  const output = (settings.audio_output_device as string | null) ?? '';
  const inputs = deviceChoices(devices, 'audioinput');
  const outputs = deviceChoices(devices, 'audiooutput');
  const outputChoosable = canChooseOutput();

  // Every start takes a number; stopping (the button, or leaving the page) takes the next, so a
  // permission or an audio context that arrives for an older start is closed at once: the
  // microphone never stays open behind the owner's back.
  const attempt = useRef(0);
  const stop = () => {
    attempt.current++;
    const t = test.current;
    test.current = null;
    if (t) {
      cancelAnimationFrame(t.frame);
      t.stream.getTracks().forEach((x) => x.stop());
      void t.ctx.close().catch(() => undefined);
    }
    setRunning(false);
    setLive(false);
    setLevel(0);
  };
  useEffect(() => stop, []);

  const start = async () => {
    const mine = ++attempt.current;
    setError(null);
    // The button reads "Stop test" while the permission is asked, so the owner can give up.
    setRunning(true);
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: input ? { deviceId: { exact: input } } : true });
    } catch (err) {
      if (mine !== attempt.current) return;
      stop();
      setError(micError(err));
      return;
    }
    if (mine !== attempt.current) {
      stream.getTracks().forEach((x) => x.stop());
      return;
    }
    let ctx: AudioContext | null = null;
    try {
      ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 1024;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const buf = new Float32Array(analyser.fftSize);
      const t: MicTest = { stream, ctx, frame: 0 };
      const tick = () => {
        analyser.getFloatTimeDomainData(buf);
        setLevel(micLevel(buf));
        t.frame = requestAnimationFrame(tick);
      };
      test.current = t;
      setLive(true);
      tick();
      // Labels are empty until the page may use a microphone.
      reread();
    } catch (err) {
      stream.getTracks().forEach((x) => x.stop());
      void ctx?.close().catch(() => undefined);
      stop();
      setError(micError(err));
    }
  };

  const testSound = async () => {
    const ctx = new AudioContext();
    try {
      if (output && outputChoosable) await (ctx as AudioContext & { setSinkId: (id: string) => Promise<void> }).setSinkId(output);
    } catch {
      // The chosen output is gone: the tone plays on the default one.
    }
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 660;
    const t0 = ctx.currentTime;
    gain.gain.setValueAtTime(0.0001, t0);
    gain.gain.exponentialRampToValueAtTime(0.2, t0 + 0.03);
    gain.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.6);
    osc.connect(gain).connect(ctx.destination);
    osc.onended = () => void ctx.close().catch(() => undefined);
    osc.start(t0);
    osc.stop(t0 + 0.65);
  };

  return (
    <>
      <SettingRow label={a.mic} hint={running ? a.micTestHint : a.micHint}>
        <Select<string>
          id="settings-mic"
          aria-label={a.mic}
          value={inputs.some((o) => o.value === input) ? input : ''}
          disabled={pending.has('audio_input_device')}
          options={inputs}
          onChange={(v) => void save({ audio_input_device: v || null })}
        />
      </SettingRow>
      <div className="row mic-test" data-mic-test={live ? 'running' : running ? 'asking' : 'idle'}>
        <Button size="sm" icon={running ? 'stop' : 'mic'} onClick={() => (running ? stop() : void start())}>
          {running ? a.micTestStop : a.micTest}
        </Button>
        <div style={{ flex: 1 }}>
          <ProgressBar value={level} tone={level > 0.9 ? 'warning' : 'success'} label={a.micLevel} />
        </div>
      </div>
      {error && (
        <div className="field-error small" role="alert">
          {error}
        </div>
      )}
      <SettingRow label={a.speaker} hint={outputChoosable ? a.speakerHint : a.speakerUnsupported}>
        <div className="row">
          <Button size="sm" icon="wave" onClick={() => void testSound()}>
            {a.testSound}
          </Button>
          <Select<string>
            id="settings-speaker"
            aria-label={a.speaker}
            value={outputs.some((o) => o.value === output) ? output : ''}
            disabled={!outputChoosable || outputs.length < 2 || pending.has('audio_output_device')}
            options={outputs}
            onChange={(v) => void save({ audio_output_device: v || null })}
          />
        </div>
      </SettingRow>
    </>
  );
}
