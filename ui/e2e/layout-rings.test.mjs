// The layout walks: the agent editor's tab walk, the ring walks of the office's parts in both themes
// at 100 % and 200 %, and the walk of every page at 200 % (layout-suite.mjs).
import { layoutSuite } from './layout-suite.mjs';

layoutSuite('rings');
