// The longest texts the core's commands take from the owner, in characters. Each input carries
// its field's bound, so a paste past it is cut where it is typed instead of being refused only on
// save. The core counts Unicode characters and the browser UTF-16 units, so a field of emoji stops
// a little early, never late. (An agent's name tells its bound at the field as it is typed, and is
// not cut: see the agent's General section.)
export const BOUNDS = {
  /** A SIP account's, a number's, a trunk's or a folder's name, a schedule's name. */
  label: 120,
  /** A public address, a webhook, a model server. */
  address: 2048,
  agentDescription: 500,
  priceProvider: 64,
  priceModel: 200,
  /** A number as typed, with its spaces and dashes (the core takes 32 digits of it). */
  phone: 64,
} as const;
