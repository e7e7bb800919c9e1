// Textos en español de la caja fuerte de esta carpeta de datos: claves que no se pueden leer y
// claves que dejó una versión anterior.
import type { Catalog } from '../types';

const vault: Catalog['vault'] = {
  leftTitle: 'Una versión anterior dejó claves en el depósito de claves',
  leftBody:
    'Una versión anterior de Vortell, iniciada después de instalar esta, guardó estas claves fuera de la caja fuerte de esta carpeta. La carpeta sigue usando sus propias claves y no usa estas hasta que las tomes.',
  take: 'Usarlas en esta carpeta',
  takeTitle: '¿Usar las claves de la versión anterior?',
  takeBody: 'Cada una reemplaza la clave de esta carpeta para lo mismo, si tiene una. Después, los elementos anteriores se eliminan del depósito de claves.',
  taken: 'Las claves de la versión anterior ahora son de esta carpeta.',
  drop: 'Eliminarlas',
  dropTitle: '¿Eliminar las claves de la versión anterior?',
  dropBody: 'Se eliminan del depósito de claves; las claves de esta carpeta se quedan como están.',
  dropped: 'Las claves de la versión anterior se eliminaron.',
  failed: 'No funcionó',
};

export default vault;
