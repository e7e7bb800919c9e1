// Texts of the local server block of Settings ("Webhooks & API"): port, status, public address, data folder.
import type { Catalog } from '../types';

const server: Catalog['settings']['server'] = {
  port: 'Local server port',
  portHint: 'Twilio and the voice test connect to http://127.0.0.1:{port}',
  portSaved: 'The port was saved.',
  running: 'The local server is running at {url}',
  notRunningWhy: "The local server isn't running: {error}",
  notRunning: "The local server isn't running",
  statusUnavailable: "The local server status isn't available: {error}",
  publicUrl: 'Manual public URL',
  publicUrlHint: 'The https address Twilio uses to reach this computer. Leave it empty to use the tunnel started from Numbers.',
  publicUrlPlaceholder: 'https://calls.example.com',
  publicUrlInvalid: 'The URL must start with https://.',
  publicUrlSaved: 'The public URL was saved.',
  publicUrlCleared: 'The public URL was removed.',
  dataDir: 'App data',
  showInFinder: 'Show in Finder',
  openFolder: 'Open folder',
};

export default server;
