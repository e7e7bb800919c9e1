// Textos en español del procesamiento posterior a la llamada y de la memoria de quien llama.
import type { Catalog } from '../types';

const afterCall: Catalog['afterCall'] = {
  memoryForgeable:
    'El número de quien llama puede falsificarse: el agente usa esta información para ayudar, pero no se la revela a quien llama antes de que la diga él mismo.',
};

export default afterCall;
