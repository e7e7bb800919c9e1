// @vitest-environment jsdom
// The words to recognise inside the listening picker: the place-lookup note in its Deepgram form,
// and the field emptied once it held a piece, even one that was refused.
import { act, useState } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountScreen, resetScreen } from '../../testing/screen';
import { CATALOGS } from '../../i18n';
import { WordsEditor, type Tuning } from './StagePicker';

const t = CATALOGS.en.editor.stt;
let host: HTMLDivElement;
let root: Root;
let latest: Tuning;
beforeEach(() => {
  ({ host, root } = mountScreen());
});
afterEach(resetScreen);

function Editor({ provider, model = 'nova-3', placeLookup = true, language = 'ro-RO' }: { provider: string; model?: string; placeLookup?: boolean; language?: string }) {
  const [tuning, setTuning] = useState<Tuning>({ vocabulary: [{ text: 'Dental Nord', boost: null }], denoise: false });
  latest = tuning;
  return <WordsEditor tuning={tuning} onChange={setTuning} provider={provider} model={model} agentName="" prompt="" placeLookup={placeLookup} language={language} />;
}
const show = (props: Parameters<typeof Editor>[0]) => act(async () => root.render(<Editor {...props} />));
const note = () => host.querySelector('[data-testid="places-note"]')?.textContent ?? null;
const field = () => host.querySelector<HTMLInputElement>(`input[aria-label="${t.newTerm}"]`)!;
async function typeAndEnter(value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field(), value);
    field().dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => void field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
}

describe('words to recognise', () => {
  it('the place-lookup note takes its Deepgram form for a Deepgram recogniser', async () => {
    const cases: [Parameters<typeof Editor>[0], string | null][] = [
      [{ provider: 'deepgram' }, t.placesDeepgram],
      [{ provider: 'deepgram', model: 'nova-2', language: 'auto' }, t.placesDeepgram],
      [{ provider: 'openai' }, t.places],
      [{ provider: 'local_whisper', language: 'auto' }, t.places],
      [{ provider: 'deepgram', language: 'it-IT' }, null],
      [{ provider: 'deepgram', placeLookup: false }, null],
    ];
    for (const [props, expected] of cases) {
      await show(props);
      expect(note(), JSON.stringify(props)).toBe(expected);
    }
    expect(t.placesDeepgram).not.toBe(t.places);
  });

  it('a piece over 60 characters adds nothing, says so and empties the field', async () => {
    await show({ provider: 'deepgram' });
    const long = 'x'.repeat(61);
    await typeAndEnter(`Popescu; ${long}`);
    expect(latest.vocabulary.map((x) => x.text)).toEqual(['Dental Nord']);
    expect(host.textContent).toContain(`“${'x'.repeat(20)}…” is over 60 characters.`);
    expect(field().value).toBe('');
    await typeAndEnter('Popescu, ionescu');
    expect(latest.vocabulary.map((x) => x.text)).toEqual(['Dental Nord', 'Popescu', 'ionescu']);
    expect(host.textContent).not.toContain('is over 60 characters');
    expect(field().value).toBe('');
  });
});
