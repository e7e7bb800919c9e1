// Textele blocului serverului local din Setări („Webhook-uri și API”): portul, starea, adresa publică, dosarul de date.
const server = {
  port: 'Portul serverului local',
  portHint: 'Twilio și testul vocal se conectează la http://127.0.0.1:{port}',
  portSaved: 'Portul a fost salvat.',
  running: 'Serverul local rulează la {url}',
  notRunningWhy: 'Serverul local nu rulează: {error}',
  notRunning: 'Serverul local nu rulează',
  statusUnavailable: 'Starea serverului local nu este disponibilă: {error}',
  publicUrl: 'Adresă publică manuală',
  publicUrlHint: 'Adresa https prin care Twilio ajunge la acest calculator. Las-o goală pentru a folosi tunelul pornit din Numere.',
  publicUrlPlaceholder: 'https://apeluri.exemplu.ro',
  publicUrlInvalid: 'Adresa trebuie să înceapă cu https://.',
  publicUrlSaved: 'Adresa publică a fost salvată.',
  publicUrlCleared: 'Adresa publică a fost ștearsă.',
  dataDir: 'Datele aplicației',
  showInFinder: 'Arată în Finder',
  openFolder: 'Deschide dosarul',
};

export default server;
