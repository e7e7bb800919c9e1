// Italian texts of the tunnel panel: which tunnel program runs.
import type { Catalog } from '../types';

const tunnel: Catalog['tunnel'] = {
  program: {
    verified: 'È in esecuzione la copia di cloudflared scaricata e verificata da Vortell ({path}).',
    system: 'È in esecuzione cloudflared installato dal gestore di pacchetti del sistema ({path}).',
  },
};

export default tunnel;
