// The layout walks' checks of single screens, the screens with pasted tokens in Italian and
// Spanish, and a change of language made elsewhere (layout-suite.mjs says what every part walks).
import { layoutSuite } from './layout-suite.mjs';

layoutSuite('checks');
