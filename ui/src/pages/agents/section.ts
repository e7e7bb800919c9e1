// What the agent page hands each of its sections: the draft, the one way to change it, the
// problems to show and the stored agent's id. Kept apart from the page so that the page and its
// sections do not import each other.
import type { Problems } from './logic';
import type { AgentInput } from './types';

export type Update = (fn: (d: AgentInput) => AgentInput) => void;

export interface SectionProps {
  draft: AgentInput;
  update: Update;
  problems: Problems;
  agentId: string | null;
}

export const setAdvanced = (update: Update, patch: Partial<AgentInput['advanced']>) => update((d) => ({ ...d, advanced: { ...d.advanced, ...patch } }));
