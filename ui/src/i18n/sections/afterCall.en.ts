// English texts of after-call processing and caller memory.
import type { Catalog } from '../types';

const afterCall: Catalog['afterCall'] = {
  memoryForgeable:
    "The caller's number can be forged: the agent uses this information to help, but doesn't reveal it to the caller before they say it themselves.",
};

export default afterCall;
