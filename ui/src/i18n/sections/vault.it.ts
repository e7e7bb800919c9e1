// Testi italiani della cassaforte di questa cartella dei dati: chiavi che non si possono leggere e
// chiavi lasciate da una versione precedente.
import type { Catalog } from '../types';

const vault: Catalog['vault'] = {
  leftTitle: 'Una versione precedente ha lasciato chiavi nel portachiavi',
  leftBody:
    "Una versione precedente di Vortell, avviata dopo l'installazione di questa, ha salvato queste chiavi fuori dalla cassaforte di questa cartella. La cartella continua a usare le sue chiavi e non usa queste finché non le prendi.",
  take: 'Usale in questa cartella',
  takeTitle: 'Usare le chiavi della versione precedente?',
  takeBody: 'Ognuna sostituisce la chiave di questa cartella per la stessa cosa, se ne ha una. Poi gli elementi precedenti vengono eliminati dal portachiavi.',
  taken: 'Le chiavi della versione precedente ora sono di questa cartella.',
  drop: 'Eliminale',
  dropTitle: 'Eliminare le chiavi della versione precedente?',
  dropBody: 'Vengono eliminate dal portachiavi; le chiavi di questa cartella restano come sono.',
  dropped: 'Le chiavi della versione precedente sono state eliminate.',
  failed: 'Non ha funzionato',
};

export default vault;
