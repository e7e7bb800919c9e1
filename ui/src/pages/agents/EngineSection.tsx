// The engine section above every tab: the three stage cards with backups, the language card,
// readiness with the core's fixes, estimated latency and cost per minute.
import { useEffect, useState } from 'react';
import { api } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import { Dialog } from '../../components/Dialog';
import { Button, Spinner } from '../../components/display';
import { Checkbox, Field, TextArea, TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { Menu } from '../../components/Menu';
import { fill, plural, tr } from '../../i18n';
import { formatMoney, stageLabel } from '../../i18n/format';
import { localCatalogStore } from '../../stores/localCatalog';
import { settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { costPerMinute, DEFAULT_FIRST, tooLong, type PriceRate } from './logic';
import { BOUNDS } from '../../bridge/bounds';
import { StagePicker, type PickerAnswer } from './StagePicker';
import { firstLanguageProblem, problemsOf, useLanguageStatus } from './languageStatus';
import type { AgentInput, LanguageProfile, Stage, StageConfig } from './types';
import { useDebouncedRequest } from './useDebounced';
import type { SectionProps } from './section';

const ICONS: Record<Stage, string> = { stt: 'mic', llm: 'brain', tts: 'wave' };
export const AGENT_LANGS = ['ro-RO', 'en-US', 'it-IT', 'es-ES'] as const;
export const langTitle = (tag: string): string => {
  const l = tr().common.language as Record<string, string>;
  return l[tag.slice(0, 2)] ?? tag;
};


export function EngineSection({ draft, update, problems, agentId, hasNumber }: SectionProps & { hasNumber: boolean }) {
  const t = tr().editor;
  const stageTitles = tr().common.labels.stage;
  const names = useStore(localCatalogStore, (s) => s.names);
  const pricing = useStore(settingsStore, (s) => (s.settings?.pricing as PriceRate[] | undefined) ?? []);
  const [picker, setPicker] = useState<{ stage: Stage; backup: boolean } | null>(null);
  const [langOpen, setLangOpen] = useState(false);
  const [tick, setTick] = useState(0);
  const [latency, setLatency] = useState<number | null>(null);

  const refresh = () => setTick((x) => x + 1);
  useEvent<{ entity?: string }>('data:changed', (p) => {
    if (p?.entity === 'providers' || p?.entity === 'settings') refresh();
  });
  useEvent('chatgpt:status', refresh);
  useEvent<{ state?: string }>('local:progress', (p) => {
    if (p?.state === 'done' || p?.state === 'error') refresh();
  });
  useEffect(() => {
    window.addEventListener('focus', refresh);
    return () => window.removeEventListener('focus', refresh);
  }, []);

  const statuses =
    useDebouncedRequest(JSON.stringify([draft.stt, draft.llm, draft.tts, draft.language, tick]), 250, () => api.providers.stageStatus({ stt: draft.stt, llm: draft.llm, tts: draft.tts }, draft.language)) ?? [];

  const stagesKey = JSON.stringify([draft.stt, draft.llm, draft.tts]);
  useEffect(() => {
    if (!agentId) {
      setLatency(null);
      return;
    }
    let live = true;
    api.calls
      .list({ agent_id: agentId, page: 1, page_size: 50 })
      .then((page: { items?: unknown[] } | unknown[]) => {
        if (!live) return;
        const items = (Array.isArray(page) ? page : (page?.items ?? [])) as { latency?: Record<string, number | null>; engine?: Record<Stage, StageConfig> }[];
        const sums: number[] = [];
        for (const c of items) {
          const l = c.latency;
          if (!l || l.stt_ms == null || l.llm_ms == null || l.tts_ms == null || !c.engine) continue;
          const same = (['stt', 'llm', 'tts'] as const).every((s) => c.engine![s]?.kind === draft[s].kind && c.engine![s]?.provider === draft[s].provider && c.engine![s]?.model === draft[s].model);
          if (same) sums.push(l.stt_ms + l.llm_ms + l.tts_ms);
        }
        setLatency(sums.length ? Math.round(sums.reduce((a, b) => a + b, 0) / sums.length) : null);
      })
      .catch(() => live && setLatency(null));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agentId, stagesKey]);

  const warning = (s: Stage): string | null => {
    const st = statuses.find((x) => x.stage === s);
    return st && !st.usable && draft[s].provider && draft[s].model ? st.problem : null;
  };
  const tuning = draft.advanced.stt_tuning ?? { vocabulary: [], denoise: false };
  const cost = costPerMinute(draft, pricing);

  const savePicker = (ans: PickerAnswer) => {
    if (!picker) return;
    const { stage, backup } = picker;
    update((d) => {
      if (backup) {
        const fb = { stt: null, llm: null, tts: null, ...(d.fallbacks ?? {}) };
        return { ...d, fallbacks: { ...fb, [stage]: ans.stage } };
      }
      const next: AgentInput = { ...d, [stage]: ans.stage };
      if (stage === 'stt' && ans.tuning) next.advanced = { ...d.advanced, stt_tuning: ans.tuning };
      if (stage === 'tts' && ans.speed != null) next.advanced = { ...next.advanced, tts_speed: ans.speed };
      return next;
    });
    setPicker(null);
  };

  const langStatuses = useLanguageStatus(draft, draft.language, draft.languages);
  const langProblem = firstLanguageProblem(draft.languages, langStatuses);
  const langWarning = langProblem ? `${langTitle(langProblem.language)}: ${langProblem.problem}` : null;
  const others = draft.languages.map((p) => langTitle(p.language));
  const langValue = others.length ? fill(t.language.withOthers, { language: langTitle(draft.language === 'auto' ? 'ro-RO' : draft.language), others: others.join(', ') }) : langTitle(draft.language === 'auto' ? 'ro-RO' : draft.language);

  return (
    <section className="engine" aria-label={t.engine.section}>
      <div className="engine-cards">
        {(['stt', 'llm', 'tts'] as const).map((s) => {
          const st = draft[s];
          let value = st.model ? stageLabel(st, names) : t.engine.chooseModel;
          if (s === 'stt' && (tuning.vocabulary.length > 0 || tuning.denoise)) {
            const extra = [tuning.vocabulary.length ? plural(t.stt.words, tuning.vocabulary.length) : '', tuning.denoise ? t.engine.denoised : ''].filter(Boolean).join(', ');
            value += ` · ${extra}`;
          }
          const w = warning(s);
          const fb = draft.fallbacks?.[s] ?? null;
          return (
            <div key={s} className="engine-stage" data-stage={s}>
              <button
                type="button"
                className={`engine-card${problems[s] ? ' error' : w ? ' warning' : ''}`}
                aria-label={w ? fill(t.engine.changeBlocked, { title: stageTitles[s], flag: t.engine.notWorking, value, warning: w }) : fill(t.engine.change, { title: stageTitles[s], value })}
                aria-describedby={problems[s] ? `engine-problem-${s}` : undefined}
                title={[tr().common.labels.mode[st.kind], st.provider, value].join(' · ') + (w ? `\n${w}` : '')}
                onClick={() => setPicker({ stage: s, backup: false })}
              >
                <span className="engine-card-title">
                  <Icon name={ICONS[s]} size={14} /> {stageTitles[s]} {w && <span className="flag">{t.engine.notWorking}</span>}
                </span>{' '}
                <span className="engine-card-value">{value}</span>
              </button>
              {/* Beside the card, not in it: the card's name says what it opens. */}
              {problems[s] && (
                <span className="field-error" id={`engine-problem-${s}`}>
                  {problems[s]}
                </span>
              )}
              {fb ? (
                <div className="engine-backup">
                  <button type="button" className="link-btn" title={t.picker.backupSubtitle} onClick={() => setPicker({ stage: s, backup: true })}>
                    {fill(t.engine.backup, { value: stageLabel(fb, names) })}
                  </button>
                  <button type="button" className="icon-btn" aria-label={fill(t.engine.removeBackup, { title: stageTitles[s] })} onClick={() => update((d) => ({ ...d, fallbacks: { stt: null, llm: null, tts: null, ...(d.fallbacks ?? {}), [s]: null } }))}>
                    <Icon name="close" size={12} />
                  </button>
                </div>
              ) : (
                <button type="button" className="link-btn engine-backup" onClick={() => setPicker({ stage: s, backup: true })}>
                  {t.engine.addBackup}
                </button>
              )}
            </div>
          );
        })}
        <div className="engine-stage">
          <button
            type="button"
            className={`engine-card${langWarning ? ' warning' : ''}`}
            data-stage="language"
            aria-label={langWarning ? fill(t.engine.changeBlocked, { title: t.engine.language, flag: t.engine.notWorking, value: langValue, warning: langWarning }) : fill(t.engine.change, { title: t.engine.language, value: langValue })}
            aria-describedby={langWarning ? 'engine-language-warning' : undefined}
            title={langValue + (langWarning ? `\n${langWarning}` : '')}
            onClick={() => setLangOpen(true)}
          >
            <span className="engine-card-title">
              <Icon name="globe" size={14} /> {t.engine.language} {langWarning && <span className="flag">{t.engine.notWorking}</span>}
            </span>{' '}
            <span className="engine-card-value">{langValue}</span>
          </button>
          {langWarning && (
            <span className="engine-card-warning small" id="engine-language-warning">
              {langWarning}
            </span>
          )}
        </div>
      </div>
      {(['stt', 'llm', 'tts'] as const).map((s) => {
        const w = warning(s);
        const st = statuses.find((x) => x.stage === s);
        if (!w || !st) return null;
        return (
          <div key={s} className="note note-warning engine-fix">
            <strong>{stageTitles[s]}:</strong> {w}{' '}
            {st.fixes.map((f, i) =>
              f.kind === 'use' ? (
                <Button key={i} size="sm" variant={i === 0 ? 'primary' : 'secondary'} onClick={() => f.stage_config && update((d) => ({ ...d, [s]: f.stage_config }))}>
                  {f.label}
                </Button>
              ) : (
                <Button key={i} size="sm" to={f.kind === 'open_local_models' ? '/local-models' : '/providers'}>
                  {f.label}
                </Button>
              ),
            )}
          </div>
        );
      })}
      <div className="engine-meta">
        <span title={t.engine.latencyHint}>
          {t.engine.latency}: <strong>{latency != null ? fill(t.engine.ms, { ms: latency }) : '—'}</strong>
        </span>
        <span title={t.engine.costHint}>
          {t.engine.cost}: <strong data-cost="">{fill(t.engine.perMinute, { cost: cost == null ? '—' : formatMoney(cost) })}</strong>
        </span>
        <Checkbox checked={draft.fallback_local} onChange={(v) => update((d) => ({ ...d, fallback_local: v }))} label={t.engine.fallbackLocal} />
      </div>
      {picker && (
        <StagePicker
          stage={picker.stage}
          backup={picker.backup}
          value={picker.backup ? (draft.fallbacks?.[picker.stage] ?? { kind: 'cloud', provider: '', model: '', voice: null }) : draft[picker.stage]}
          primary={picker.backup ? draft[picker.stage] : undefined}
          language={draft.language}
          agentName={draft.name}
          prompt={draft.prompt}
          placeLookup={draft.advanced.place_lookup}
          hasNumber={hasNumber}
          tuning={tuning}
          speed={draft.advanced.tts_speed ?? 1}
          onCancel={() => setPicker(null)}
          onSave={savePicker}
        />
      )}
      {langOpen && <LanguagesEditor draft={draft} onCancel={() => setLangOpen(false)} onSave={(main, list) => {
        update((d) => {
          const oldMain = d.language === 'auto' ? 'ro-RO' : d.language;
          const first = d.first_message.trim() === DEFAULT_FIRST[oldMain] ? DEFAULT_FIRST[main] : d.first_message;
          return { ...d, language: main, languages: list, first_message: first };
        });
        setLangOpen(false);
      }} />}
    </section>
  );
}

function LanguagesEditor({ draft, onCancel, onSave }: { draft: AgentInput; onCancel: () => void; onSave: (main: string, list: LanguageProfile[]) => void }) {
  const t = tr().editor.language;
  const [main, setMain] = useState(draft.language === 'auto' ? 'ro-RO' : draft.language);
  const [list, setList] = useState<LanguageProfile[]>(draft.languages);
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<LanguageProfile | null>(null);
  const names = useStore(localCatalogStore, (s) => s.names);
  const statuses = useLanguageStatus(draft, main, list);
  const offered = AGENT_LANGS.filter((l) => l !== main && !list.some((p) => p.language === l));
  const add = async (tag: string) => {
    setAdding(true);
    setError(null);
    try {
      const p = await api.agents.languageProfile({ ...draft, language: main, languages: list }, tag);
      setList((l) => [...l, p]);
      setEditing(p);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setAdding(false);
    }
  };
  return (
    <Dialog
      open
      onClose={onCancel}
      icon="globe"
      title={t.title}
      subtitle={t.subtitle}
      footer={
        <>
          <Button onClick={onCancel}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" onClick={() => onSave(main, list)}>
            {tr().common.actions.save}
          </Button>
        </>
      }
    >
      <h3>{t.main}</h3>
      <p className="muted small">{t.mainHint}</p>
      <div role="radiogroup" aria-label={t.main} className="radio-list">
        {AGENT_LANGS.map((l) => (
          <label key={l} className="radio-row">
            <input
              type="radio"
              name="main-language"
              checked={main === l}
              onChange={() => {
                setMain(l);
                setList((x) => x.filter((p) => p.language !== l));
              }}
            />
            <span>{langTitle(l)}</span> <span className="muted mono small">{l}</span>
          </label>
        ))}
      </div>
      <h3>{t.others}</h3>
      <p className="muted small">{list.length ? t.othersHint : t.none}</p>
      {list.map((p) => {
        const problems = problemsOf(statuses.find((s) => s.language === p.language));
        return (
          <div key={p.language} className="lang-row" data-language={p.language}>
            <div role="button" tabIndex={0} aria-label={fill(t.edit, { language: langTitle(p.language) })} className="lang-row-open" onClick={() => setEditing(p)} onKeyDown={(e) => e.key === 'Enter' && setEditing(p)}>
              <strong>{langTitle(p.language)}</strong> {problems.length > 0 && <span className="flag">{tr().editor.engine.notWorking}</span>}
              <div className="muted small">
                {stageLabel(p.tts, names)} · {stageLabel(p.stt, names)}
                {p.prompt.trim() && ` · ${t.ownPrompt}`}
              </div>
              {problems.map((x, i) => (
                <div key={i} className="field-error small" data-problem="">
                  {x}
                </div>
              ))}
            </div>
            <button type="button" className="icon-btn" aria-label={fill(t.remove, { language: langTitle(p.language) })} onClick={() => setList((x) => x.filter((y) => y !== p))}>
              <Icon name="trash" size={14} />
            </button>
          </div>
        );
      })}
      {offered.length > 0 && (
        <Menu
          label={t.add}
          trigger={<span>{adding ? <Spinner size={12} /> : null} {t.add}</span>}
          items={offered.map((l) => ({ label: langTitle(l), description: l, disabled: adding, onSelect: () => void add(l) }))}
        />
      )}
      {error && <div className="note note-danger">{error}</div>}
      {editing && (
        <ProfileEditor
          profile={editing}
          draft={draft}
          problems={problemsOf(statuses.find((s) => s.language === editing.language))}
          onCancel={() => setEditing(null)}
          onDone={(next) => {
            setList((l) => l.map((x) => (x.language === next.language ? next : x)));
            setEditing(null);
          }}
        />
      )}
    </Dialog>
  );
}

const lines = (text: string) =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');

function ProfileEditor({ profile, draft, problems, onCancel, onDone }: { profile: LanguageProfile; draft: AgentInput; problems: string[]; onCancel: () => void; onDone: (p: LanguageProfile) => void }) {
  const t = tr().editor.language.profile;
  const names = useStore(localCatalogStore, (s) => s.names);
  const [p, setP] = useState(profile);
  const [fillers, setFillers] = useState(profile.filler_phrases.join('\n'));
  const [toolFillers, setToolFillers] = useState(profile.tool_filler_phrases.join('\n'));
  const [picker, setPicker] = useState<'tts' | 'stt' | null>(null);
  const [translating, setTranslating] = useState(false);
  const [note, setNote] = useState<{ error: boolean; text: string } | null>(null);
  const [attempted, setAttempted] = useState(false);
  const stageTitles = tr().common.labels.stage;
  // Past a bound the language's texts are not handed on: the agent's rules would cut them on save.
  const long = tooLong([
    [t.firstMessage, p.first_message, BOUNDS.greeting],
    [t.goodbye, p.goodbye_message, BOUNDS.greeting],
    [t.fillers, fillers, BOUNDS.fillerPhrases],
    [t.toolFillers, toolFillers, BOUNDS.fillerPhrases],
    [t.prompt, p.prompt, BOUNDS.prompt],
  ]);
  const translate = async () => {
    setTranslating(true);
    setNote(null);
    try {
      const text = await api.agents.translatePrompt(draft, p.language);
      setP((x) => ({ ...x, prompt: text }));
      setNote({ error: false, text: t.translated });
    } catch (e) {
      setNote({ error: true, text: (e as Error).message });
    } finally {
      setTranslating(false);
    }
  };
  return (
    <Dialog
      open
      onClose={onCancel}
      icon="globe"
      width={640}
      title={langTitle(p.language)}
      subtitle={t.subtitle}
      footer={
        <>
          {attempted && long && <span className="field-error">{long}</span>}
          <Button onClick={onCancel}>{tr().common.actions.cancel}</Button>
          <Button
            variant="primary"
            onClick={() => {
              setAttempted(true);
              if (!long) onDone({ ...p, filler_phrases: lines(fillers), tool_filler_phrases: lines(toolFillers) });
            }}
          >
            {t.done}
          </Button>
        </>
      }
    >
      <div className="row">
        {(['tts', 'stt'] as const).map((s) => (
          <Button key={s} aria-label={fill(t.change, { what: s === 'tts' ? t.voice : t.stt })} onClick={() => setPicker(s)}>
            {s === 'tts' ? t.voice : t.stt}: {p[s].model ? stageLabel(p[s], names) : stageTitles[s]}
          </Button>
        ))}
      </div>
      {problems.map((x, i) => (
        <div key={i} className="note note-warning" data-problem="">
          {x}
        </div>
      ))}
      <Field label={t.firstMessage} hint={t.firstMessageHint}>
        <TextInput aria-label={t.firstMessage} bound={BOUNDS.greeting} value={p.first_message} onChange={(e) => setP({ ...p, first_message: e.target.value })} />
      </Field>
      <Field label={t.goodbye}>
        <TextInput aria-label={t.goodbye} bound={BOUNDS.greeting} value={p.goodbye_message} onChange={(e) => setP({ ...p, goodbye_message: e.target.value })} />
      </Field>
      <Field label={t.fillers} hint={t.fillersHint}>
        <TextArea rows={3} aria-label={t.fillers} bound={BOUNDS.fillerPhrases} value={fillers} onChange={(e) => setFillers(e.target.value)} />
      </Field>
      <Field label={t.toolFillers} hint={t.fillersHint}>
        <TextArea rows={3} aria-label={t.toolFillers} bound={BOUNDS.fillerPhrases} value={toolFillers} onChange={(e) => setToolFillers(e.target.value)} />
      </Field>
      <Field label={t.prompt} hint={t.promptHint}>
        <TextArea mono rows={8} aria-label={t.prompt} bound={BOUNDS.prompt} value={p.prompt} onChange={(e) => setP({ ...p, prompt: e.target.value })} />
      </Field>
      <div className="row">
        <Button loading={translating} disabled={translating || !draft.prompt.trim()} onClick={() => void translate()}>
          {translating ? t.translating : t.translate}
        </Button>
        {!draft.prompt.trim() && <span className="muted small">{t.noMainPrompt}</span>}
      </div>
      {note && <div className={note.error ? 'note note-danger' : 'note'}>{note.text}</div>}
      {picker && (
        <StagePicker
          stage={picker}
          backup={false}
          plain
          value={p[picker]}
          language={p.language}
          agentName={draft.name}
          prompt={p.prompt || draft.prompt}
          placeLookup={draft.advanced.place_lookup}
          hasNumber={false}
          tuning={{ vocabulary: [], denoise: false }}
          speed={draft.advanced.tts_speed ?? 1}
          onCancel={() => setPicker(null)}
          onSave={(ans) => {
            setP((x) => ({ ...x, [picker]: ans.stage }));
            setPicker(null);
          }}
        />
      )}
    </Dialog>
  );
}
