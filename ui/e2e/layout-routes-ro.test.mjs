// The layout walks: every route and dialog in Romanian (layout-suite.mjs).
import { layoutSuite } from './layout-suite.mjs';

layoutSuite('routes-ro');
