// English texts of the tunnel panel: which tunnel program runs.
import type { Catalog } from '../types';

const tunnel: Catalog['tunnel'] = {
  program: {
    verified: 'Running the cloudflared copy Vortell downloaded and verified ({path}).',
    system: "Running cloudflared from the system's package manager ({path}).",
  },
};

export default tunnel;
