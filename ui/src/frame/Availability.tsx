import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { useEvent } from '../bridge/hooks';
import { fill, plural, tr } from '../i18n';
import { Badge, Button, Status, type BadgeTone, type Tone } from '../components/display';
import { Confirm } from '../components/Dialog';
import { Switch } from '../components/forms';
import { toast } from '../components/toast';
import { useStore } from '../stores/store';
import { firstSettingsLoad, settingsStore, updateSettings } from '../stores/settings';
import { navigate } from './router';
import type { NumberAvailability, Availability } from '../bridge/records';
export type { NumberAvailability, Availability } from '../bridge/records';



export interface Summary {
  tone: Tone;
  label: string;
  pulse: boolean;
}

export function summarize(a: Availability | null): Summary {
  const t = tr().layout.availability;
  if (!a) return { tone: 'neutral', label: t.checking, pulse: false };
  if (a.active_calls > 0) {
    return {
      tone: a.level === 'online' && a.takes_calls ? 'success' : 'warning',
      label: a.active_calls === 1 ? t.inCall : fill(t.inCallN, { n: a.active_calls }),
      pulse: true,
    };
  }
  if (!a.takes_calls) return { tone: 'neutral', label: t.off, pulse: false };
  switch (a.level) {
    case 'online':
      return a.other_devices > 0
        ? { tone: 'warning', label: t.onlineOther, pulse: false }
        : { tone: 'success', label: t.online, pulse: false };
    case 'offline':
      return { tone: 'danger', label: t.offline, pulse: false };
    case 'partial':
      return { tone: 'warning', label: t.partial, pulse: false };
    case 'connecting':
      return { tone: 'warning', label: t.connecting, pulse: true };
    default:
      return { tone: 'neutral', label: t.unconfigured, pulse: false };
  }
}

const STATE_BADGE: Record<NumberAvailability['state'], [BadgeTone, () => string]> = {
  ready: ['success', () => tr().layout.availability.numberReady],
  connecting: ['warning', () => tr().layout.availability.numberConnecting],
  down: ['danger', () => tr().layout.availability.numberDown],
  paused: ['neutral', () => tr().common.state.off],
  no_agent: ['neutral', () => tr().layout.availability.noAgent],
};

export function orderNumbers(list: NumberAvailability[]): NumberAvailability[] {
  return [...list.filter((n) => n.state !== 'no_agent'), ...list.filter((n) => n.state === 'no_agent')];
}

// Shown once per page load, whatever later events say.
let reminderShown = false;

/** The "take calls" switch (also used by the dashboard). */
export function TakeCallsSwitch({ activeCalls }: { activeCalls: number }) {
  const settings = useStore(settingsStore, (s) => s.settings);
  const [saving, setSaving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const t = tr().layout.takeCalls;
  const value = settings ? settings.auto_answer !== false : true;

  const apply = async (on: boolean) => {
    setSaving(true);
    try {
      await updateSettings({ auto_answer: on });
      toast.info(on ? tr().layout.takeCalls.turnedOn : tr().layout.takeCalls.turnedOff);
    } catch (err) {
      toast.error(err, { title: tr().layout.takeCalls.saveFailed });
    } finally {
      setSaving(false);
      setConfirming(false);
    }
  };

  return (
    <>
      <Switch
        checked={value}
        label={t.label}
        disabled={!settings || saving}
        onChange={(on) => {
          if (!on && activeCalls > 0) setConfirming(true);
          else void apply(on);
        }}
      />
      <Confirm
        open={confirming}
        title={t.confirmTitle}
        message={plural(t.confirmMessage, activeCalls)}
        confirmLabel={t.confirmLabel}
        danger
        busy={saving}
        onConfirm={() => void apply(false)}
        onCancel={() => setConfirming(false)}
      />
    </>
  );
}

/** The numbers that can take a call now: what the pill counts. */
export function readyNumbers(a: Availability): number {
  return a.numbers.filter((n) => n.state === 'ready').length;
}

/** The availability record as the pill reads it: asked for once, then followed through its events; null until it answers. */
export function useAvailability(): Availability | null {
  const [record, setRecord] = useState<Availability | null>(null);
  useEffect(() => {
    let alive = true;
    api.availability.status().then(
      (a) => alive && setRecord(a),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  useEvent<Availability>('availability:status', (a) => setRecord(a));
  return record;
}

const COMPACT_KEY = 'vortell.availability.compact';

export function AvailabilityIndicator({ onPanelChange }: { onPanelChange?: (open: boolean) => void }) {
  const [record, setRecord] = useState<Availability | null>(null);
  const [open, setOpen] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const [compact, setCompact] = useState(() => {
    try {
      return localStorage.getItem(COMPACT_KEY) === '1';
    } catch {
      return false;
    }
  });
  const root = useRef<HTMLDivElement>(null);
  const pill = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let alive = true;
    api.availability.status().then(
      (a) => {
        if (!alive) return;
        const rec = a;
        setRecord(rec);
        if (rec && rec.takes_calls === false && !reminderShown) {
          reminderShown = true;
          // Shown in the language the core settles on, not the one drawn before it answered.
          void firstSettingsLoad.then(() => toast.info(tr().layout.availability.offReminder));
        }
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  useEvent<Availability>('availability:status', (a) => setRecord(a));

  useEffect(() => onPanelChange?.(open), [open, onPanelChange]);

  useEffect(() => {
    if (!open) return;
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape' && !ev.defaultPrevented && !document.querySelector('[data-dialog-open]')) {
        setOpen(false);
        pill.current?.focus();
      }
    };
    const onDown = (ev: MouseEvent) => {
      const target = ev.target as Element;
      if (root.current?.contains(target)) return;
      if (target.closest?.('[data-dialog-open]')) return;
      setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onDown);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onDown);
    };
  }, [open]);

  const s = summarize(record);
  const t = tr().layout.availability;
  const go = (to: string) => {
    setOpen(false);
    navigate(to);
  };
  const setCompactStored = (v: boolean) => {
    setCompact(v);
    try {
      localStorage.setItem(COMPACT_KEY, v ? '1' : '0');
    } catch {
      // ignored
    }
  };

  return (
    <div className="availability" ref={root}>
      {open && (
        <div className="panel availability-panel" role="region" aria-label={s.label}>
          <div className="panel-title">
            <Status tone={s.tone} pulse={s.pulse} strong>
              {s.label}
            </Status>
          </div>
          <div className="take-row">
            <div>
              <div className="setting-label">{tr().layout.takeCalls.label}</div>
              <div className="setting-hint">{record && !record.takes_calls ? t.takeHintOff : t.takeHintOn}</div>
            </div>
            <TakeCallsSwitch activeCalls={record?.active_calls ?? 0} />
          </div>
          {record && record.takes_calls && record.other_devices > 0 && <div className="note note-warning">{t.twin}</div>}
          {record?.reason && <div className="muted small">{record.reason}</div>}
          {record && record.numbers.length > 0 && (
            <div className="numbers-list">
              <div className="list-heading">{t.numbersList}</div>
              {orderNumbers(record.numbers).map((n) => {
                const [tone, label] = STATE_BADGE[n.state] ?? STATE_BADGE.paused;
                return (
                  <div key={n.number_id} className="number-row">
                    <div className="number-main">
                      <span className="mono selectable">{n.e164}</span> <span className="muted">{n.label}</span>
                      <Badge tone={tone} size="sm">
                        {label()}
                      </Badge>
                    </div>
                    <div className="muted small">
                      {n.agent_name || t.noAgent} · {n.path_label}
                    </div>
                    {n.reason && n.reason !== record.reason && <div className="muted small">{n.reason}</div>}
                  </div>
                );
              })}
            </div>
          )}
          <div className="panel-actions">
            {record && record.level !== 'unconfigured' && record.takes_calls && (
              <Button
                size="sm"
                icon="refresh"
                loading={retrying}
                onClick={async () => {
                  setRetrying(true);
                  try {
                    setRecord(await api.availability.retry());
                  } catch (err) {
                    toast.error(err);
                  } finally {
                    setRetrying(false);
                  }
                }}
              >
                {t.retry}
              </Button>
            )}
            {record?.action === 'open_dashboard' && (
              <Button size="sm" onClick={() => go('/')}>
                {t.openDashboard}
              </Button>
            )}
            <Button size="sm" onClick={() => go('/numbers')}>
              {t.openNumbers}
            </Button>
          </div>
          <button type="button" className="link-btn small" onClick={() => setCompactStored(!compact)}>
            {compact ? t.compactOff : t.compactOn}
          </button>
        </div>
      )}
      <button
        ref={pill}
        type="button"
        className={`pill${compact ? ' compact' : ''}`}
        aria-expanded={open}
        aria-label={fill(open ? t.pillClose : t.pillOpen, { label: s.label })}
        title={compact ? s.label : undefined}
        onClick={() => setOpen((o) => !o)}
        data-testid="availability-pill"
      >
        <span className={`dot dot-${s.tone}${s.pulse ? ' pulse' : ''}`} />
        {!compact && <span>{s.label}</span>}
      </button>
      <span className="sr-only" aria-live="polite">
        {fill(t.status, { label: s.label })}
      </span>
    </div>
  );
}
