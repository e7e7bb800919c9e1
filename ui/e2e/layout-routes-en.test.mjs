// The layout walks: every route and dialog in English, each walk's rings measured on the page's
// pictures (layout-suite.mjs).
import { layoutSuite } from './layout-suite.mjs';

layoutSuite('routes-en');
