import { createStore } from './store';

/**
 * `panelWidth`: width in pixels of the dock panel that is open (the availability details or the
 * live monitor), 0 when none is: the toast stack moves left of it so it never covers the panel's
 * controls. `room`: how far up from the window's bottom edge the dock reaches (0 without one):
 * pages end above it, and what stays in view while scrolling keeps clear of it.
 */
export const dockStore = createStore<{ panelWidth: number; room: number }>({ panelWidth: 0, room: 0 });
