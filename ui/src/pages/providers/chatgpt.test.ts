// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { chatgptHasCard, isCancelMessage, rememberWelcome, welcomedEmail, WELCOME_KEY, type ChatGptStatus } from './chatgpt';

const status = (state: ChatGptStatus['state'], message: string | null = null): ChatGptStatus => ({
  state,
  email: 'ana@example.com',
  plan: null,
  session_expires_at: null,
  access_expires_at: null,
  login_url: null,
  message,
  usage_url: 'https://chatgpt.com/settings/usage',
  has_registration: true,
});

describe('the ChatGPT account on the providers page', () => {
  beforeEach(() => localStorage.clear());

  it('has a card of its own unless signed out', () => {
    expect(chatgptHasCard(undefined)).toBe(false);
    expect(chatgptHasCard(status('signed_out'))).toBe(false);
    for (const s of ['pending', 'connected', 'not_enabled', 'reconnect_required'] as const) expect(chatgptHasCard(status(s))).toBe(true);
  });

  it.each([
    ['signed_out', 'Connection cancelled.', true],
    ['signed_out', 'Conectare anulată.', true],
    ['signed_out', 'Collegamento annullato.', true],
    ['signed_out', 'Conexión cancelada.', true],
    ['connected', 'Connection cancelled.', false],
    ['signed_out', 'The time to connect to ChatGPT ran out.', false],
  ] as const)('a %s status with %j is information: %s', (state, message, info) => {
    expect(isCancelMessage(status(state, message))).toBe(info);
  });

  it('remembers the e-mail it welcomed', () => {
    expect(welcomedEmail()).toBeNull();
    rememberWelcome('ana@example.com');
    expect(localStorage.getItem(WELCOME_KEY)).toBe('ana@example.com');
    rememberWelcome(null);
    expect(welcomedEmail()).toBe('');
  });
});
