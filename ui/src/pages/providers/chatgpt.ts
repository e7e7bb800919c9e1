// The ChatGPT account as the providers page sees it: its status record and the page's small rules
// about it.

export type ChatGptState = 'signed_out' | 'pending' | 'connected' | 'not_enabled' | 'reconnect_required';

export interface ChatGptStatus {
  state: ChatGptState;
  email: string | null;
  plan: string | null;
  session_expires_at: number | null;
  access_expires_at: number | null;
  login_url: string | null;
  message: string | null;
  usage_url: string;
  has_registration: boolean;
}

export type TestState = { kind: 'idle' } | { kind: 'testing' } | { kind: 'ok'; text: string } | { kind: 'error'; text: string };

/** The states in which the account has a card of its own rather than a place in the add dialog. */
export function chatgptHasCard(s: ChatGptStatus | undefined): boolean {
  return !!s && s.state !== 'signed_out';
}

/** A message the owner caused by cancelling is information, not an error. */
export function isCancelMessage(s: ChatGptStatus): boolean {
  return s.state === 'signed_out' && !!s.message && /anulat|cancel|annullat/i.test(s.message);
}

/** The local storage key of the welcome given, per e-mail. */
export const WELCOME_KEY = 'vortell.chatgpt.welcomed';

export function welcomedEmail(): string | null {
  try {
    return localStorage.getItem(WELCOME_KEY);
  } catch {
    return null;
  }
}

export function rememberWelcome(email: string | null): void {
  try {
    localStorage.setItem(WELCOME_KEY, email ?? '');
  } catch {
    // A failed write only means the welcome may show once more.
  }
}
