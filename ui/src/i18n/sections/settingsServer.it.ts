// Texts of the local server block of Settings ("Webhooks & API"): port, status, public address, data folder.
import type { Catalog } from '../types';

const server: Catalog['settings']['server'] = {
  port: 'Porta del server locale',
  portHint: 'Twilio e il test vocale si collegano a http://127.0.0.1:{port}',
  portSaved: 'La porta è stata salvata.',
  running: 'Il server locale è attivo su {url}',
  notRunningWhy: 'Il server locale non è attivo: {error}',
  notRunning: 'Il server locale non è attivo',
  statusUnavailable: 'Lo stato del server locale non è disponibile: {error}',
  publicUrl: 'Indirizzo pubblico manuale',
  publicUrlHint: 'L’indirizzo https con cui Twilio raggiunge questo computer. Lascialo vuoto per usare il tunnel avviato da Numeri.',
  publicUrlPlaceholder: 'https://chiamate.esempio.it',
  publicUrlInvalid: 'L’indirizzo deve iniziare con https://.',
  publicUrlSaved: 'L’indirizzo pubblico è stato salvato.',
  publicUrlCleared: 'L’indirizzo pubblico è stato rimosso.',
  dataDir: 'Dati dell’app',
  showInFinder: 'Mostra nel Finder',
  openFolder: 'Apri cartella',
};

export default server;
