// Romanian texts of this data folder's vault: keys that can't be read, and keys an older version
// left.
const vault = {
  leftTitle: 'O versiune mai veche a lăsat chei în inelul de chei',
  leftBody:
    'O versiune mai veche de Vortell, pornită după instalarea acesteia, a salvat aceste chei în afara seifului acestui dosar. Dosarul folosește în continuare cheile sale; pe acestea nu le folosește până nu le preiei.',
  take: 'Folosește-le în acest dosar',
  takeTitle: 'Folosești cheile versiunii mai vechi?',
  takeBody: 'Fiecare înlocuiește cheia acestui dosar pentru același lucru, dacă are una. Apoi elementele vechi sunt șterse din inelul de chei.',
  taken: 'Cheile versiunii mai vechi sunt acum ale acestui dosar.',
  drop: 'Șterge-le',
  dropTitle: 'Ștergi cheile versiunii mai vechi?',
  dropBody: 'Sunt șterse din inelul de chei; cheile acestui dosar rămân cum sunt.',
  dropped: 'Cheile versiunii mai vechi au fost șterse.',
  failed: 'Nu a mers',
};

export default vault;
