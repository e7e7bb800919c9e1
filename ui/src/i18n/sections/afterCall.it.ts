// Testi italiani dell'elaborazione dopo la chiamata e della memoria del chiamante.
import type { Catalog } from '../types';

const afterCall: Catalog['afterCall'] = {
  memoryForgeable:
    "Il numero del chiamante può essere falsificato: l'agente usa queste informazioni per aiutare, ma non le rivela al chiamante prima che sia lui a dirle.",
};

export default afterCall;
