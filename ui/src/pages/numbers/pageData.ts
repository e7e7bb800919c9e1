// What the Numbers page has loaded and the dialogs it opens, handed to its parts (carrier cards,
// trunk rows, the number editor). Kept apart from the page so the parts never import the page.
import type { AgentRef, Carrier, PhoneNumber, RegStatus, SipAccount, TelnyxStatus, TwilioSipStatus, TwilioStatus, ZadarmaStatus } from './types';

/** The step of the carrier connection dialog. */
export type ConnectStep = 'choose' | 'twilio' | 'telnyx' | 'zadarma';

/** What the page has loaded, handed to its parts. */
export interface PageData {
  numbers: PhoneNumber[];
  agents: AgentRef[] | undefined;
  accounts: SipAccount[];
  statuses: Record<string, RegStatus>;
  twilio: TwilioStatus | { error: string; connected?: undefined } | undefined;
  twilioSip: TwilioSipStatus | undefined;
  telnyx: TelnyxStatus | undefined;
  zadarma: ZadarmaStatus | undefined;
  reload: { numbers: () => void; accounts: () => void; twilio: () => void; twilioSip: () => void; telnyx: () => void; zadarma: () => void };
  open: {
    connect: (step: ConnectStep) => void;
    trunk: (account: SipAccount | null) => void;
    addNumber: (account: SipAccount) => void;
    /** Opens the add-number dialog once the account list holds this account. */
    addNumberWhenListed: (accountId: string) => void;
    import: (carrier: Carrier) => void;
  };
  /** Whether the Twilio card shows its details (null until the owner or a connection decides). */
  twilioDetails: [boolean | null, (open: boolean) => void];
}
