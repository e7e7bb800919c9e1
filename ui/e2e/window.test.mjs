// The real window's tests but the walk of the office's dialogs and the focus rings on the window's
// pixels (window-suite.mjs says what each part does).
import { windowSuite } from './window-suite.mjs';

windowSuite('keys');
