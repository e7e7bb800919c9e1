// The settings page so far holds its General section's language and theme; the other sections
// arrive with the core commands behind them.
import { useState } from 'react';
import { tr, type LangCode } from '../i18n';
import { Button, Card, EmptyState, PageHeader, Spinner } from '../components/display';
import { Segmented, Select, SettingRow } from '../components/forms';
import { toast } from '../components/toast';
import { useStore } from '../stores/store';
import { loadSettings, settingsStore, updateSettings, type Settings } from '../stores/settings';

export function SettingsPage() {
  const { settings, error } = useStore(settingsStore, (s) => s);
  const [pending, setPending] = useState<Set<string>>(new Set());
  const t = tr();

  const save = async (patch: Partial<Settings>) => {
    const fields = Object.keys(patch);
    setPending((p) => new Set([...p, ...fields]));
    try {
      await updateSettings(patch);
    } catch (err) {
      toast.error(err, { title: tr().settings.saveFailed });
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

  const g = t.settings.general;
  return (
    <div className="page" data-page="settings">
      <PageHeader title={t.common.nav.settings} />
      <Card title={t.settings.nav.general}>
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
      </Card>
    </div>
  );
}
