// Spanish texts of the tunnel panel: which tunnel program runs.
import type { Catalog } from '../types';

const tunnel: Catalog['tunnel'] = {
  program: {
    verified: 'Se ejecuta la copia de cloudflared que Vortell descargó y verificó ({path}).',
    system: 'Se ejecuta cloudflared instalado por el gestor de paquetes del sistema ({path}).',
  },
};

export default tunnel;
