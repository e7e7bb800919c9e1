// The dashboard's decisions as pure functions: an active agent's model line, the colour of a
// timeline dot and what a live card's Listen button does.
import type { StageConfig } from '../../bridge/records';
import { isTelephone, shownOutcome } from '../../i18n/format';
import type { ListenStatus } from '../../audio/listener';

const DASH = '—';

/** An agent as `agent_list` sends it: its stages at the top level of the record. */
export interface AgentStages {
  stt?: Pick<StageConfig, 'model'> | null;
  llm?: Pick<StageConfig, 'model'> | null;
  tts?: Pick<StageConfig, 'model'> | null;
}

/**
 * The model line of an active agent: listening, thinking and speaking models, each by the name
 * the local model catalogue gives it, else by its id, "—" without one; voices are not shown.
 */
export function stackLine(agent: AgentStages, names: Record<string, string>): string {
  const model = (m?: string | null) => {
    const id = m?.trim();
    return id ? (names[id] ?? id) : DASH;
  };
  return [model(agent.stt?.model), model(agent.llm?.model), model(agent.tts?.model)].join(' · ');
}

/** Dot colours of the timeline; "disabled" is the colour of disabled text. */
export type DotTone = 'success' | 'violet' | 'danger' | 'disabled' | 'accent' | 'warning';

const OUTCOME_DOT: Record<string, DotTone> = { achieved: 'success', partial: 'violet', not_achieved: 'danger', no_conversation: 'disabled' };
const STATUS_DOT: Record<string, DotTone> = { live: 'accent', resolved: 'success', transferred: 'warning', error: 'danger', hangup: 'disabled' };

/** A timeline call's dot: by its outcome when the outcome counts, else by its status. */
export function timelineDot(call: { status: string; outcome?: string | null }): DotTone {
  const o = shownOutcome(call);
  if (o && OUTCOME_DOT[o]) return OUTCOME_DOT[o];
  return STATUS_DOT[call.status] ?? 'disabled';
}

/**
 * A live card's Listen button: for a test call a link to the call's page; for a phone call a
 * toggle of the live monitor, "stop" while the monitor is busy with this call (neither idle nor in
 * error), else "listen".
 */
export type ListenAction = { kind: 'link'; to: string } | { kind: 'stop' } | { kind: 'listen' };

export function listenAction(call: { id: string; source: string }, monitor: { status: ListenStatus; callId: string | null }): ListenAction {
  if (!isTelephone(call.source)) return { kind: 'link', to: `/calls/${encodeURIComponent(call.id)}` };
  const busyHere = monitor.callId === call.id && monitor.status !== 'idle' && monitor.status !== 'error';
  return busyHere ? { kind: 'stop' } : { kind: 'listen' };
}
