// The settings page: one column of sections with a side navigation that follows the scroll.
// Each change is saved on its own; a control is disabled while its field's save runs. Sections
// whose part of the application does not exist yet say so instead of showing dead controls.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { tr, fill, type LangCode } from '../../i18n';
import { api, toApiError, type ApiError } from '../../bridge/api';
import { useDataLoader, useEvent } from '../../bridge/hooks';
import { Button, Card, ComingSoon, EmptyState, PageHeader, Spinner } from '../../components/display';
import { Segmented, Select, SettingRow, Switch } from '../../components/forms';
import { toast } from '../../components/toast';
import { TakeCallsSwitch } from '../../frame/Availability';
import { isMac } from '../../frame/platform';
import { useStore } from '../../stores/store';
import { loadSettings, settingsStore, updateSettings, type Settings } from '../../stores/settings';
import { retentionChoices, retentionLabel, zoneChoices } from './logic';
import { AudioSection } from './AudioSection';
import { AlertsSection } from './AlertsSection';
import { PricingSection } from './PricingSection';
import { ServerSection } from './ServerSection';
import { UpdateBlock } from './UpdateBlock';
import { TransferSection } from './TransferSection';
import { McpServersSection } from '../mcp/McpServersSection';
import '../calls/calls.css';

const SECTIONS = ['general', 'calls', 'audio', 'notif', 'alerts', 'monitor', 'privacy', 'webhooks', 'mcp', 'pricing', 'transfer', 'license'] as const;
type Section = (typeof SECTIONS)[number];

export function SettingsPage() {
  const { settings, error } = useStore(settingsStore, (s) => s);
  const [pending, setPending] = useState<Set<string>>(new Set());
  const [current, setCurrent] = useState<Section>('general');
  const refs = useRef<Partial<Record<Section, HTMLElement | null>>>({});
  const zones = useDataLoader(() => api.settings.timezoneInfo(), []);
  // Only the number of calls in progress is held, for the take-calls switch; a failure counts as none.
  const [activeCalls, setActiveCalls] = useState(0);
  useEffect(() => {
    let live = true;
    api.availability.status().then(
      (a) => live && setActiveCalls(Number(a?.active_calls ?? 0)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  useEvent<{ active_calls?: number }>('availability:status', (a) => setActiveCalls(Number(a?.active_calls ?? 0)));
  const info = useDataLoader(() => api.system.appInfo(), []);
  const t = tr();

  useEffect(() => {
    const root = document.querySelector('.content');
    if (!root || !settings) return;
    const onScroll = () => {
      const h = window.innerHeight;
      for (const s of SECTIONS) {
        const r = refs.current[s]?.getBoundingClientRect();
        if (r && r.bottom > h * 0.1 && r.top < h * 0.4) {
          setCurrent(s);
          return;
        }
      }
    };
    root.addEventListener('scroll', onScroll, { passive: true });
    return () => root.removeEventListener('scroll', onScroll);
  }, [settings]);

  // `fieldError` takes a refusal that belongs to one field (shown at that field) and answers true;
  // anything else is a toast.
  const save = async (patch: Partial<Settings>, success?: string, fieldError?: (err: ApiError) => boolean) => {
    const fields = Object.keys(patch);
    setPending((p) => new Set([...p, ...fields]));
    try {
      await updateSettings(patch);
      if (success) toast.success(success);
    } catch (err) {
      if (!fieldError?.(toApiError(err))) toast.error(err, { title: tr().settings.saveFailed });
    } finally {
      setPending((p) => new Set([...p].filter((f) => !fields.includes(f))));
    }
  };

  if (!settings) {
    return (
      <div className="page" data-page="settings">
        <PageHeader title={t.common.nav.settings} />
        {error ? (
          <EmptyState
            icon="alert"
            title={t.settings.loadFailed}
            description={error.message}
            actions={<Button onClick={() => void loadSettings()}>{t.settings.retry}</Button>}
          />
        ) : (
          <Spinner />
        )}
      </div>
    );
  }

  const s = t.settings;
  const g = s.general;
  const flag = (field: string, label: string, hint?: string) => (
    <SettingRow label={label} hint={hint}>
      <Switch label={label} checked={Boolean(settings[field])} disabled={pending.has(field)} onChange={(v) => void save({ [field]: v })} />
    </SettingRow>
  );
  const section = (id: Section, body: ReactNode, title: string = s.nav[id]) => (
    <div key={id} id={`settings-${id}`} ref={(el) => (refs.current[id] = el)} className="settings-section">
      <Card title={title}>{body}</Card>
    </div>
  );

  const tz = String(settings.timezone ?? 'auto');
  const zoneOptions = zoneChoices(tz, zones.data ?? undefined);
  const retention = Number(settings.retention_days ?? 0);
  const p = s.privacy;
  const testRetention = String(settings.test_retention ?? 'day') as 'discard' | 'day' | 'keep';

  return (
    <div className="page settings-page" data-page="settings">
      <PageHeader title={t.common.nav.settings} />
      <div className="settings-layout">
        <nav className="settings-nav" aria-label={s.sectionsNav}>
          {SECTIONS.map((id) => (
            <button
              key={id}
              type="button"
              className={current === id ? 'active' : undefined}
              aria-current={current === id ? 'true' : undefined}
              onClick={() => {
                setCurrent(id);
                refs.current[id]?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
              }}
            >
              {s.nav[id]}
            </button>
          ))}
        </nav>
        <div className="settings-sections">
          {section(
            'general',
            <>
              <SettingRow label={t.common.language.label}>
                <Select<LangCode>
                  id="settings-language"
                  aria-label={t.common.language.label}
                  value={settings.language}
                  disabled={pending.has('language')}
                  options={(['ro', 'en', 'it', 'es'] as const).map((c) => ({ value: c, label: t.common.language[c] }))}
                  onChange={(language) => void save({ language })}
                />
              </SettingRow>
              <SettingRow label={g.timezone} hint={g.timezoneHint}>
                <Select<string>
                  id="settings-timezone"
                  aria-label={g.timezone}
                  value={tz}
                  disabled={pending.has('timezone')}
                  options={zoneOptions}
                  onChange={(timezone) => void save({ timezone })}
                />
              </SettingRow>
              <SettingRow label={g.theme}>
                <Segmented<Settings['theme']>
                  label={g.theme}
                  value={settings.theme}
                  disabled={pending.has('theme')}
                  options={[
                    { value: 'light', label: g.themeLight },
                    { value: 'dark', label: g.themeDark },
                    { value: 'system', label: g.themeSystem },
                  ]}
                  onChange={(theme) => void save({ theme })}
                />
              </SettingRow>
              {flag('autostart', g.autostart, g.autostartHint)}
              {flag('keep_in_tray', isMac() ? g.keepInTray : g.keepInTrayOther, g.keepInTrayHint)}
            </>,
          )}
          {section(
            'calls',
            <SettingRow label={s.calls.takeCalls} hint={s.calls.takeCallsHint}>
              <TakeCallsSwitch activeCalls={activeCalls} />
            </SettingRow>,
          )}
          {section('audio', <AudioSection settings={settings} pending={pending} save={save} />)}
          {section(
            'notif',
            <>
              {flag('notify_transfer', s.notif.transfer, s.notif.transferHint)}
              {flag('notify_error', s.notif.error, s.notif.errorHint)}
              {flag('notify_new_call', s.notif.newCall, s.notif.newCallHint)}
              <SettingRow label={s.notif.check} hint={s.notif.checkHint}>
                <Button
                  size="sm"
                  onClick={async () => {
                    try {
                      await api.settings.testNotification();
                      toast.info(s.notif.testSent);
                    } catch (err) {
                      toast.error(err);
                    }
                  }}
                >
                  {s.notif.sendTest}
                </Button>
              </SettingRow>
            </>,
          )}
          {section('alerts', <AlertsSection settings={settings} pending={pending} save={save} />)}
          {section(
            'monitor',
            <>
              {flag('monitor_calls', s.monitor.show, s.monitor.showHint)}
              {flag('monitor_auto_listen', s.monitor.autoListen, s.monitor.autoListenHint)}
            </>,
          )}
          {section(
            'privacy',
            <>
              {flag('record_calls', p.record, p.recordHint)}
              {flag('mask_numbers', p.mask, p.maskHint)}
              <SettingRow label={p.usageData} badge={<ComingSoon />} disabled>
                <Switch label={p.usageData} checked={false} disabled onChange={() => undefined} />
              </SettingRow>
              <SettingRow label={p.retention} hint={p.retentionHint}>
                <Select<string>
                  id="settings-retention"
                  aria-label={p.retention}
                  value={String(retention)}
                  disabled={pending.has('retention_days')}
                  options={retentionChoices(retention).map((n) => ({ value: String(n), label: retentionLabel(n) }))}
                  onChange={(v) => void save({ retention_days: Number(v) })}
                />
              </SettingRow>
              <SettingRow
                label={p.tests}
                hint={testRetention === 'discard' ? p.testsDiscardHint : testRetention === 'keep' ? p.testsKeepHint : p.testsDayHint}
              >
                <Select<string>
                  id="settings-test-retention"
                  aria-label={p.tests}
                  value={testRetention}
                  disabled={pending.has('test_retention')}
                  options={[
                    { value: 'discard', label: p.testsDiscard },
                    { value: 'day', label: p.testsDay },
                    { value: 'keep', label: p.testsKeep },
                  ]}
                  onChange={(v) => void save({ test_retention: v })}
                />
              </SettingRow>
            </>,
            p.title,
          )}
          {section('webhooks', <ServerSection settings={settings} pending={pending} save={save} info={info.data ?? undefined} />)}
          {section('mcp', <McpServersSection />)}
          {section('pricing', <PricingSection settings={settings} pending={pending} save={save} />)}
          {section(
            'transfer',
            <>
              <p className="small">{s.transfer.intro}</p>
              <TransferSection />
            </>,
          )}
          {section(
            'license',
            <>
              <p>{s.license.body}</p>
              <p className="small">{fill(s.license.licenseLine, { license: s.license.licenseName })}</p>
              <UpdateBlock appVersion={info.data?.version} />
            </>,
            s.license.title,
          )}
        </div>
      </div>
    </div>
  );
}
