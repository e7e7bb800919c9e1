// The real window: Tab and Shift+Tab, pressed for real, walk the office's dialogs (window-suite.mjs).
import { windowSuite } from './window-suite.mjs';

windowSuite('dialogs');
