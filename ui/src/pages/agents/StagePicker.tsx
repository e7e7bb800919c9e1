// The stage picker: where a stage runs, its provider, model, voice and speed, a spoken sample,
// and for the main listening stage the words to recognise. It answers its choice; the caller
// writes it into the draft.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api, callCommand } from '../../bridge/api';
import { openExternal } from '../../bridge/shell';
import { Dialog } from '../../components/Dialog';
import { Button, Spinner } from '../../components/display';
import { Field, Select, SettingRow, Switch, TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { currentLocale, fill, plural, tr } from '../../i18n';
import { localStageRows, notDownloaded, serverRows, type CatalogModel, type PickerRow, type ServerStatus } from './localRows';
import { settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { addTerms, costClass, deepgramWarning, DEFAULT_LOCAL, priceLabel, type PriceRate, SPEED_MAX, suggestTerms, termKey, wavBlobUrl, type SttTerm } from './logic';
import { canSave as canSaveChoice, effectiveProvider, fallbackProvider, filterVoices, formatSpeed, lacksRomanian, NO_FILTER, FILTER_FROM, offeredProviders, orderVoices, otherModelChecked, phoneAdvice, RADIO_UP_TO, sameAsPrimary as copiesPrimary, separatorBefore, voiceFacets, voicesApply, type VoiceFilter, type VoiceOption } from './pickerLogic';
import { SampleCache } from './sampleCache';
import type { Stage, StageConfig } from './types';

export interface Tuning {
  vocabulary: SttTerm[];
  denoise: boolean;
}
export interface PickerAnswer {
  stage: StageConfig;
  tuning?: Tuning;
  speed?: number;
}


export interface PickerProps {
  stage: Stage;
  backup: boolean;
  value: StageConfig;
  primary?: StageConfig;
  language: string;
  agentName: string;
  prompt: string;
  placeLookup: boolean;
  hasNumber: boolean;
  tuning: Tuning;
  speed: number;
  plain?: boolean;
  /** The window's own wording where it chooses something else than the call's stage. */
  title?: string;
  subtitle?: string;
  onCancel: () => void;
  onSave: (a: PickerAnswer) => void;
}

/** A request's answer, dropped when its inputs changed or the picker closed before it came. */
function useList<T>(fetch: (() => Promise<T>) | null, key: string): { data?: T; error?: string; loading: boolean } {
  const [state, setState] = useState<{ data?: T; error?: string; loading: boolean }>({ loading: !!fetch });
  useEffect(() => {
    if (!fetch) {
      setState({ loading: false });
      return;
    }
    let live = true;
    setState({ loading: true });
    fetch().then(
      (data) => live && setState({ data, loading: false }),
      (e) => live && setState({ error: (e as Error).message, loading: false }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return state;
}

export function StagePicker(p: PickerProps) {
  const t = tr().editor.picker;
  const c = tr().common;
  const [kind, setKind] = useState(p.value.kind);
  const [provider, setProvider] = useState(p.value.provider);
  const [model, setModel] = useState(p.value.model);
  const [voice, setVoice] = useState(p.value.voice ?? '');
  const [manual, setManual] = useState(false);
  const [tuning, setTuning] = useState<Tuning>(p.tuning);
  const [speed, setSpeed] = useState(p.speed || 1);

  const providers = useList(() => api.providers.list(), 'providers');
  const pricing = useStore(settingsStore, (s) => (s.settings?.pricing as PriceRate[] | undefined) ?? []);
  const offered = useMemo(() => offeredProviders(providers.data ?? [], p.stage, p.backup, p.language), [providers.data, p.stage, p.backup, p.language]);

  // The samples heard in this picker go with it: their audio is held in memory until revoked.
  useEffect(
    () => () => {
      playing?.stop();
      sampleCache.clear();
    },
    [],
  );

  // A stored cloud provider that is not offered gives way to the first usable one.
  useEffect(() => {
    const next = fallbackProvider(offered, kind, provider);
    if (next) setProvider(next);
  }, [offered, kind, provider]);

  const effective = effectiveProvider(p.stage, kind, provider, model);
  const info = offered.find((x) => x.id === provider);
  const cloudOk = kind === 'cloud' && !!info && !info.coming_soon;
  // The local rows come with the lists they were built from: the catalogue (listening, speaking)
  // or the local server's status (thinking).
  const [localCatalog, setLocalCatalog] = useState<CatalogModel[] | null>(null);
  const [serverStatus, setServerStatus] = useState<ServerStatus | null>(null);
  const models = useList<PickerRow[]>(
    cloudOk
      ? () => api.providers.models(provider, p.stage)
      : kind === 'local' && p.stage !== 'llm'
        ? async () => {
            const cat = (await api.local.catalog()) as { models?: CatalogModel[] } | CatalogModel[];
            const list = (Array.isArray(cat) ? cat : (cat?.models ?? [])) as CatalogModel[];
            setLocalCatalog(list);
            return localStageRows(list, p.stage, p.language, t as unknown as Parameters<typeof localStageRows>[3]);
          }
        : kind === 'local'
          ? async () => {
              const st = (await api.local.llmStatus()) as ServerStatus;
              setServerStatus(st);
              return serverRows(st, t as unknown as Parameters<typeof serverRows>[1]);
            }
          : null,
    `${kind}|${provider}|${cloudOk}`,
  );
  // A local speech engine this version does not carry yet reads as coming soon in the list.
  const engineMissing = kind === 'local' && p.stage !== 'llm' && !!(providers.data ?? []).find((x) => x.id === effective)?.coming_soon;
  const hasVoices = voicesApply(p.stage, kind, effective, model);
  const voices = useList<VoiceOption[]>(hasVoices && (cloudOk || kind === 'local') ? () => api.providers.voices(effective, model.trim()) : null, `${hasVoices}|${cloudOk}|${effective}|${model}`);

  const listed = (models.data ?? []).some((m) => m.id === model);
  const otherChecked = otherModelChecked(manual, model, models.data ?? [], models.loading);
  const choice = { stage: p.stage, kind, provider, model, voice };
  const primary = p.backup ? p.primary : undefined;
  const sameAsPrimary = copiesPrimary(choice, primary);
  const canSave = canSaveChoice(choice, info, primary);

  const switchKind = (k: 'cloud' | 'local') => {
    setKind(k);
    setManual(false);
    if (k === p.value.kind) {
      setProvider(p.value.provider);
      setModel(p.value.model);
      setVoice(p.value.voice ?? '');
    } else {
      setProvider(k === 'local' ? DEFAULT_LOCAL[p.stage] : '');
      setModel('');
      setVoice('');
    }
  };

  const save = () => {
    const stage: StageConfig = { kind, provider: effective, model: model.trim(), voice: hasVoices && voice.trim() ? voice.trim() : null };
    p.onSave({ stage, tuning: p.stage === 'stt' && !p.backup && !p.plain ? tuning : undefined, speed: p.stage === 'tts' && !p.backup && !p.plain ? speed : undefined });
  };

  const title = p.title ?? (p.backup ? fill(t.backupTitle, { stage: c.labels.stage[p.stage] }) : c.labels.stage[p.stage]);
  const maxSpeed = SPEED_MAX[effective];
  return (
    <Dialog
      open
      onClose={p.onCancel}
      icon={p.stage === 'stt' ? 'mic' : p.stage === 'llm' ? 'brain' : 'wave'}
      title={title}
      subtitle={p.subtitle ?? (p.backup ? t.backupSubtitle : t.subtitle)}
      width={720}
      footer={
        <>
          <Button onClick={p.onCancel}>{c.actions.cancel}</Button>
          <Button variant="primary" disabled={!canSave} onClick={save}>
            {c.actions.save}
          </Button>
        </>
      }
    >
      <div className="stage-picker" data-picker={p.stage}>
        <div role="radiogroup" aria-label={t.whereRuns} className="kind-options">
          {(['cloud', 'local'] as const).map((k) => (
            <label key={k} className={`kind-option${kind === k ? ' chosen' : ''}`}>
              <input type="radio" name="stage-kind" checked={kind === k} onChange={() => switchKind(k)} />
              <Icon name={k === 'cloud' ? 'cloud' : 'monitor'} size={16} />
              <span>
                <strong>{c.labels.mode[k]}</strong>
                <span className="muted small"> {k === 'cloud' ? t.cloudHint : t.localHint}</span>
              </span>
            </label>
          ))}
        </div>
        {phoneAdvice(p.stage, p.backup, !!p.plain, p.hasNumber, p.language) && (
          <div className="note note-info" data-advice="phone">
            <Icon name="phone" size={14} /> {t.phoneSttAdvice}
          </div>
        )}
        {kind === 'cloud' && (
          <Field label={t.provider}>
            {providers.loading ? (
              <Spinner />
            ) : providers.error ? (
              <div className="note note-danger">{fill(t.providersError, { error: providers.error })}</div>
            ) : offered.length === 0 ? (
              <div className="muted">{p.backup ? t.noCloudBackup : t.noCloud}</div>
            ) : (
              <Select
                aria-label={t.provider}
                value={provider}
                onChange={(v) => {
                  setProvider(v);
                  setModel('');
                  setVoice('');
                  setManual(false);
                }}
                options={[
                  ...(offered.some((x) => x.id === provider) || !provider ? [] : [{ value: provider, label: provider }]),
                  ...offered.flatMap((x, i) => {
                    const sep = i === separatorBefore(offered) ? [{ value: `--sep-${i}`, label: t.unconfiguredSep, disabled: true }] : [];
                    const base = x.coming_soon
                      ? fill(t.providerSoon, { name: x.name })
                      : x.auth === 'chatgpt'
                        ? fill(x.configured ? t.providerConnected : t.providerNotConnected, { name: x.name })
                        : x.requires_key && !x.configured
                          ? fill(t.providerNoKey, { name: x.name })
                          : fill(t.providerKeySaved, { name: x.name });
                    const cost = p.stage === 'tts' && costClass(x.id) ? ` · ${costClass(x.id)}` : '';
                    return [...sep, { value: x.id, disabled: x.coming_soon, label: base + (lacksRomanian(x, p.stage) ? ` · ${t.noRomanian}` : '') + cost }];
                  }),
                ]}
              />
            )}
            {info && info.requires_key && !info.configured && !info.coming_soon && (
              <div className="note note-warning">
                {fill(t.noKey, { name: info.name })}{' '}
                <a href="#/providers" onClick={p.onCancel}>
                  {t.addKeyLink}
                </a>
              </div>
            )}
            {info?.auth === 'chatgpt' &&
              (info.configured ? (
                <div className="note">
                  {t.chatgptOn}{' '}
                  <button type="button" className="link-btn" onClick={() => void openChatgptUsage()}>
                    {t.chatgptUsage}
                  </button>
                </div>
              ) : (
                <div className="note note-warning">
                  {t.chatgptOff}{' '}
                  <a href="#/providers" onClick={p.onCancel}>
                    {t.chatgptConnectLink}
                  </a>
                </div>
              ))}
          </Field>
        )}
        <fieldset className="model-list">
          <legend>{t.model}</legend>
          {models.loading && (
            <div>
              <Spinner size={12} /> {t.loadingModels}
            </div>
          )}
          {models.error && <div className="note note-danger">{fill(t.modelsError, { error: models.error })}</div>}
          {kind === 'local' && p.stage === 'llm' && serverStatus && !serverStatus.reachable && (
            <div className="note note-warning" role="alert">
              {serverStatus.error ? fill(t.llmUnreachableWhy, { endpoint: serverStatus.endpoint, error: serverStatus.error }) : t.llmUnreachable}
            </div>
          )}
          {!models.loading && !models.error && (models.data ?? []).length === 0 && <div className="muted small">{kind === 'cloud' ? t.emptyCloud : p.stage === 'llm' ? t.emptyLocalLlm : t.emptyLocal}</div>}
          {(models.data ?? []).map((m) => (
            <label key={m.id} className="radio-row">
              <input
                type="radio"
                name="stage-model"
                checked={!otherChecked && model === m.id}
                onChange={() => {
                  setModel(m.id);
                  setManual(false);
                  setVoice('');
                }}
              />
              <span>
                <strong>{m.name || m.id}</strong>
                <span className="muted small"> {[m.name && m.name !== m.id ? m.id : '', m.description ?? ''].filter(Boolean).join(' · ')}</span>
              </span>
              <span className={`model-price small${m.link ? ' link-like' : ''}`}>{kind === 'local' ? (m.right ?? '') : priceLabel(pricing, provider, m.id, p.stage) || (p.stage === 'tts' ? costClass(provider) : '')}</span>
            </label>
          ))}
          <label className="radio-row">
            <input
              type="radio"
              name="stage-model"
              checked={otherChecked}
              onChange={() => {
                setManual(true);
                if (listed) setModel('');
              }}
            />
            <span>
              <strong>{t.otherModel}</strong> <span className="muted small">{t.otherModelSub}</span>
            </span>
          </label>
          {otherChecked && (
            <TextInput mono autoFocus aria-label={t.modelId} value={model} placeholder={p.stage === 'llm' ? t.modelIdLlmPlaceholder : t.modelIdPlaceholder} onChange={(e) => setModel(e.target.value)} />
          )}
        </fieldset>
        {p.stage === 'stt' && deepgramWarning(effective, model, p.language) && (
          <div className="note note-warning" role="alert">
            {deepgramWarning(effective, model, p.language)}
          </div>
        )}
        {!(p.stage === 'stt' && deepgramWarning(effective, model, p.language)) && p.stage !== 'llm' && p.language === 'ro-RO' && info && kind === 'cloud' && lacksRomanian(info, p.stage) && (
          <div className="note note-warning" role="alert">
            {fill(p.stage === 'stt' ? t.sttNoRomanian : t.ttsNoRomanian, { name: info.name })}
          </div>
        )}
        {kind === 'local' && p.stage !== 'llm' && localCatalog && notDownloaded(localCatalog, model) && <div className="note note-warning">{t.notDownloaded}</div>}
        {engineMissing && <div className="note note-warning" data-testid="engine-missing">{tr().localModels.picker.notAvailable}</div>}
        {sameAsPrimary && <div className="note note-warning">{t.sameAsPrimary}</div>}
        {p.stage === 'stt' && !p.backup && !p.plain && <WordsEditor tuning={tuning} onChange={setTuning} provider={effective} model={model} agentName={p.agentName} prompt={p.prompt} placeLookup={p.placeLookup} language={p.language} />}
        {hasVoices && (
          <VoicePicker
            key={`${effective}|${model.trim()}`}
            voices={voices}
            voice={voice}
            setVoice={setVoice}
            cloud={kind === 'cloud'}
            sample={{ kind, provider: effective, model: model.trim(), language: p.language, name: p.agentName, speed }}
            usable={!!effective && !!model.trim() && (kind === 'local' || (!!info && !info.coming_soon && (info.configured || !info.requires_key)))}
          />
        )}
        {p.stage === 'tts' && model.trim() && !hasVoices && (
          <Field label={t.sample}>
            <ListenButton sample={{ kind, provider: effective, model: model.trim(), voice: '', language: p.language, name: p.agentName, speed }} label={c.labels.stage.tts} usable />
          </Field>
        )}
        {p.stage === 'tts' && !p.backup && !p.plain && (
          <Field label={t.speed}>
            <div className="row">
              <input type="range" aria-label={t.speed} min={0.8} max={1.6} step={0.05} value={speed} disabled={!maxSpeed} onChange={(e) => setSpeed(Number(e.target.value))} />
              <span className="mono">
                {formatSpeed(speed, currentLocale())}
                {maxSpeed && speed > maxSpeed ? fill(t.speedApplied, { speed: formatSpeed(maxSpeed, currentLocale()) }) : ''}
              </span>
              {speed !== 1 && (
                <Button size="sm" onClick={() => setSpeed(1)}>
                  {t.normal}
                </Button>
              )}
            </div>
            <div className="muted small">{maxSpeed ? fill(t.speedNote, { note: (tr().editor.speedNotes as Record<string, string>)[effective] ?? '' }) : t.noSpeed}</div>
          </Field>
        )}
        {p.stage === 'tts' && effective === 'local_supertonic' && <div className="note">{t.supertonicLicense}</div>}
        <a className="small" href={kind === 'local' ? '#/local-models' : '#/providers'} onClick={p.onCancel}>
          {kind === 'local' ? t.manageLocal : info?.auth === 'chatgpt' ? t.manageChatgpt : t.manageKeys}
        </a>
      </div>
    </Dialog>
  );
}

/** The ChatGPT account's usage page, in the system browser (its address comes with the account status). */
async function openChatgptUsage(): Promise<void> {
  try {
    const st = (await api.chatgpt.status()) as { usage_url?: string | null };
    if (st.usage_url) openExternal(st.usage_url);
  } catch {
    // Without an account status there is no page to open.
  }
}

interface Sample {
  kind: string;
  provider: string;
  model: string;
  voice?: string;
  language: string;
  name: string;
  speed: number;
}

// Samples already fetched while the picker is open, by provider, model, voice and speed.
const sampleCache = new SampleCache(12);
let playing: { audio: HTMLAudioElement; key: string; stop: () => void } | null = null;

function sampleKey(s: Sample): string {
  return [s.provider, s.model, s.voice ?? '', s.speed.toFixed(2)].join('|');
}

function sampleText(s: Sample): string {
  const lang = ['en-US', 'it-IT', 'es-ES'].includes(s.language) ? s.language : 'ro-RO';
  const texts = (tr().editor.preview as Record<string, { named: string; plain: string }>)[lang];
  return s.name.trim() ? fill(texts.named, { name: s.name.trim() }) : texts.plain;
}

function ListenButton({ sample, label, usable }: { sample: Sample; label: string; usable: boolean }) {
  const t = tr().editor.picker;
  const key = sampleKey(sample);
  const [state, setState] = useState<'idle' | 'loading' | 'playing'>('idle');
  const [message, setMessage] = useState<{ error: boolean; text: string } | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (playing?.key === key) playing.stop();
    };
  }, [key]);

  const press = async () => {
    if (state === 'playing' && playing?.key === key) {
      playing.stop();
      return;
    }
    playing?.stop();
    setMessage(null);
    let s = sampleCache.get(key);
    if (!s) {
      setState('loading');
      try {
        const r = (await callCommand('provider_voice_preview', {
          stage: { kind: sample.kind, provider: sample.provider, model: sample.model, voice: sample.voice || null },
          language: sample.language === 'auto' || !sample.language ? null : sample.language,
          text: sampleText(sample),
          speed: sample.speed,
        })) as { wav_b64: string; first_audio_ms: number; duration_ms: number };
        const secs = (ms: number) => new Intl.NumberFormat(currentLocale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(ms / 1000);
        const url = wavBlobUrl(r.wav_b64);
        // A sample that arrives after its button went (the picker closed) is not kept.
        if (!mounted.current) {
          URL.revokeObjectURL(url);
          return;
        }
        s = { url, info: fill(t.previewInfo, { first: secs(r.first_audio_ms), total: secs(r.duration_ms) }) };
        sampleCache.set(key, s, playing?.key ?? null);
      } catch (e) {
        if (mounted.current) {
          setState('idle');
          setMessage({ error: true, text: (e as Error).message });
        }
        return;
      }
    }
    if (!mounted.current) return;
    setMessage({ error: false, text: s.info });
    const audio = new Audio(s.url);
    const stop = () => {
      audio.pause();
      if (playing?.audio === audio) playing = null;
      if (mounted.current) setState('idle');
    };
    playing = { audio, key, stop };
    audio.onended = stop;
    setState('playing');
    audio.play().catch((e) => {
      stop();
      if (mounted.current) setMessage({ error: true, text: fill(t.previewFailed, { error: (e as Error).message }) });
    });
  };
  return (
    <span className="listen">
      <Button size="sm" icon={state === 'playing' ? 'stop' : 'wave'} loading={state === 'loading'} disabled={!usable && state !== 'playing'} aria-label={fill(state === 'playing' ? t.stopAria : t.listenAria, { label })} onClick={() => void press()}>
        {state === 'playing' ? t.stop : t.listen}
      </Button>
      {message && (
        <span role="status" className={message.error ? 'field-error' : 'muted small'}>
          {message.text}
        </span>
      )}
    </span>
  );
}

function VoicePicker({ voices, voice, setVoice, cloud, sample, usable }: { voices: { data?: VoiceOption[]; error?: string; loading: boolean }; voice: string; setVoice: (v: string) => void; cloud: boolean; sample: Sample; usable: boolean }) {
  const t = tr().editor.picker;
  const [filter, setFilter] = useState<VoiceFilter>(NO_FILTER);
  const all = useMemo(() => orderVoices(voices.data ?? [], sample.language), [voices.data, sample.language]);
  const facets = useMemo(() => voiceFacets(all, currentLocale()), [all]);
  const withFilter = all.length >= FILTER_FROM;
  const shown = withFilter ? filterVoices(all, filter) : all;
  const gender = (g: string | null) => (g === 'female' ? t.female : g === 'male' ? t.male : g);
  const detail = (v: VoiceOption) => [v.language ?? '', gender(v.gender)].filter(Boolean).join(' · ');
  const listed = shown.some((v) => v.id === voice);
  return (
    <fieldset className="voice-list">
      <legend>{t.voice}</legend>
      {voices.loading && <Spinner size={12} />}
      {voices.error && <div className="note note-danger">{fill(t.voicesError, { error: voices.error })}</div>}
      {withFilter && (
        <div className="row voice-filter" role="group" aria-label={t.filterVoices}>
          <TextInput small aria-label={t.searchVoice} placeholder={fill(t.searchVoices, { n: all.length })} value={filter.search} onChange={(e) => setFilter({ ...filter, search: e.target.value })} />
          {facets.languages.length > 1 && (
            <Select
              aria-label={t.voiceLanguage}
              value={filter.language}
              onChange={(language) => setFilter({ ...filter, language })}
              options={[{ value: '', label: t.allLanguages }, ...facets.languages.map((l) => ({ value: l.tag, label: l.name }))]}
            />
          )}
          {facets.genders.length > 1 && (
            <Select
              aria-label={t.voiceGender}
              value={filter.gender}
              onChange={(g) => setFilter({ ...filter, gender: g })}
              options={[{ value: '', label: t.anyGender }, ...facets.genders.map((g) => ({ value: g, label: gender(g) ?? g }))]}
            />
          )}
        </div>
      )}
      {withFilter && shown.length === 0 && <div className="muted">{t.noVoiceMatch}</div>}
      {shown.length > 0 && shown.length <= RADIO_UP_TO &&
        shown.map((v) => (
          <div key={v.id} className="radio-row" data-voice={v.id}>
            <label>
              <input type="radio" name="stage-voice" checked={voice === v.id} onChange={() => setVoice(v.id)} />
              <strong>{v.name}</strong> <span className="muted small">{detail(v)}</span>
            </label>
            <span onClick={() => setVoice(v.id)}>
              <ListenButton sample={{ ...sample, voice: v.id }} label={v.name} usable={usable} />
            </span>
          </div>
        ))}
      {shown.length > RADIO_UP_TO && (
        <div className="row">
          <Select
            aria-label={t.voice}
            value={listed ? voice : ''}
            onChange={setVoice}
            options={[
              { value: '', label: listed || !voice ? t.chooseVoice : fill(t.manualVoice, { voice }) },
              ...shown.map((v) => ({ value: v.id, label: [v.name, detail(v)].filter(Boolean).join(' · ') })),
            ]}
          />
          <ListenButton sample={{ ...sample, voice }} label={t.chosenVoice} usable={usable && !!voice} />
        </div>
      )}
      {cloud && <TextInput mono small aria-label={t.voiceId} placeholder={t.voiceIdPlaceholder} value={voice} onChange={(e) => setVoice(e.target.value)} />}
    </fieldset>
  );
}

export function WordsEditor({ tuning, onChange, provider, model, agentName, prompt, placeLookup, language }: { tuning: Tuning; onChange: (t: Tuning) => void; provider: string; model: string; agentName: string; prompt: string; placeLookup: boolean; language: string }) {
  const t = tr().editor.stt;
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const m = model.trim().toLowerCase();
  const weights = provider === 'deepgram' && !m.startsWith('nova-3') && !m.startsWith('flux');
  const where = provider === 'deepgram' ? (weights ? t.whereDeepgramWeights : t.whereDeepgramOrder) : provider === 'gladia' ? t.whereGladia : provider === 'soniox' ? t.whereSoniox : provider === 'sarvam' ? t.whereSarvam : t.whereWhisper;
  const suggestions = useMemo(() => suggestTerms(agentName, prompt, tuning.vocabulary), [agentName, prompt, tuning.vocabulary]);
  const list = tuning.vocabulary;
  const add = (input: string) => {
    const r = addTerms(list, input);
    if (!r.added) return;
    if (r.list !== list) onChange({ ...tuning, vocabulary: r.list });
    setError(r.error);
    // The field empties whenever it held a piece, even when a piece was refused.
    setText('');
  };
  const boostOptions = (b: number | null) => {
    const opts = [
      { value: 'null', label: t.boostNormal },
      { value: '3', label: t.boostHigh },
      { value: '0.5', label: t.boostLow },
    ];
    if (b != null && b !== 3 && b !== 0.5) opts.push({ value: String(b), label: fill(t.boostCustom, { n: b }) });
    return opts;
  };
  return (
    <section className="words" aria-label={t.section}>
      <div className="row">
        <strong>{t.title}</strong> <span className="muted small">{list.length ? plural(t.words, list.length) : tr().common.state.optional}</span>
      </div>
      <div className="muted small">{fill(t.hint, { where })}</div>
      {list.length > 0 && (
        <ul className="terms" aria-label={t.list}>
          {list.map((term, i) => (
            <li key={termKey(term.text)} className="term">
              <span>{term.text}</span>
              {weights && (
                <Select
                  aria-label={fill(t.boostOf, { term: term.text })}
                  value={term.boost == null ? 'null' : String(term.boost)}
                  options={boostOptions(term.boost)}
                  onChange={(v) => onChange({ ...tuning, vocabulary: list.map((x, k) => (k === i ? { ...x, boost: v === 'null' ? null : Number(v) } : x)) })}
                />
              )}
              <button type="button" className="icon-btn" aria-label={fill(t.removeTerm, { term: term.text })} onClick={() => onChange({ ...tuning, vocabulary: list.filter((_, k) => k !== i) })}>
                <Icon name="close" size={12} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="row">
        <TextInput
          small
          aria-label={t.newTerm}
          placeholder={t.newTermPlaceholder}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add(text);
            }
          }}
        />
        <Button size="sm" disabled={text.trim() === ''} onClick={() => add(text)}>
          {tr().common.actions.add}
        </Button>
      </div>
      {error && <div className="note note-danger">{error}</div>}
      {suggestions.length > 0 && (
        <div className="suggestions">
          <span className="muted small">{t.suggestions}</span>
          {suggestions.map((s) => (
            <button key={s} type="button" className="chip" aria-label={fill(t.addTerm, { term: s })} onClick={() => add(s)}>
              + {s}
            </button>
          ))}
        </div>
      )}
      {placeLookup && (language === 'ro-RO' || language === 'auto') && <div className="note" data-testid="places-note">{provider === 'deepgram' ? t.placesDeepgram : t.places}</div>}
      <SettingRow label={t.denoise} hint={t.denoiseHint}>
        <Switch label={t.denoise} checked={tuning.denoise} onChange={(v) => onChange({ ...tuning, denoise: v })} />
      </SettingRow>
      <div className="muted small">{t.denoiseNote}</div>
    </section>
  );
}
