// The agent records, from the command bridge where every record the core answers with lives.
export type {
  StageConfig,
  ToolHeader,
  ToolParam,
  ToolPreamble,
  ToolDef,
  WebhookFields,
  AgentWebhooks,
  LanguageProfile,
  Advanced,
  AgentInput,
  Agent,
  PhoneNumber,
  Stage,
} from '../../bridge/records';
