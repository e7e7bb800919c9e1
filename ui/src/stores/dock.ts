import { createStore } from './store';

/**
 * Width in pixels of the dock panel that is open (the availability details or the live monitor),
 * 0 when none is: the toast stack moves left of it so it never covers the panel's controls.
 */
export const dockStore = createStore<{ panelWidth: number }>({ panelWidth: 0 });
