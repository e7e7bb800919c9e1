// Records the Numbers page's tests start from.
import type { PhoneNumber } from './types';

/** A number on the trunk "s1", answered by nobody, always open; `over` replaces fields. */
export const numberFixture = (over: Partial<PhoneNumber> = {}): PhoneNumber => ({
  id: 'n1',
  e164: '+40213001122',
  label: '',
  provider: 'sip',
  route: 'sip',
  agent_id: null,
  status: 'unassigned',
  schedule: { always_on: true, name: '24/7', intervals: [] },
  fallback_number: null,
  forward_rules: { rules: [], unknown_agent_id: null },
  sip_account_id: 's1',
  last_forwarded_from: null,
  last_forwarded_at: null,
  ...over,
});
