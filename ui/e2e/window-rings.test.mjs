// The real window: the focus rings of the office's pages and parts measured on the window's pixels,
// in both themes (window-suite.mjs).
import { windowSuite } from './window-suite.mjs';

windowSuite('rings');
