// Texts of the local server block of Settings ("Webhooks & API"): port, status, public address, data folder.
import type { Catalog } from '../types';

const server: Catalog['settings']['server'] = {
  port: 'Puerto del servidor local',
  portHint: 'Twilio y la prueba de voz se conectan a http://127.0.0.1:{port}',
  portSaved: 'El puerto se ha guardado.',
  running: 'El servidor local está funcionando en {url}',
  notRunningWhy: 'El servidor local no está funcionando: {error}',
  notRunning: 'El servidor local no está funcionando',
  statusUnavailable: 'El estado del servidor local no está disponible: {error}',
  publicUrl: 'Dirección pública manual',
  publicUrlHint: 'La dirección https por la que Twilio llega a este ordenador. Déjala vacía para usar el túnel iniciado desde Números.',
  publicUrlPlaceholder: 'https://llamadas.ejemplo.es',
  publicUrlInvalid: 'La dirección debe empezar por https://.',
  publicUrlSaved: 'La dirección pública se ha guardado.',
  publicUrlCleared: 'La dirección pública se ha eliminado.',
  dataDir: 'Datos de la app',
  showInFinder: 'Mostrar en Finder',
  openFolder: 'Abrir carpeta',
};

export default server;
