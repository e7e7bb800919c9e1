// The agent page's side column (test panel and knowledge card) stays in view while the editor
// scrolls, as one block and only while all of it fits between the top of the view and the dock:
// a taller column scrolls with the page, so no part of it is ever out of reach and its cards never
// slide over each other.
import { useEffect, useState } from 'react';
import { dockStore } from '../../stores/dock';
import { useStore } from '../../stores/store';

/** Distance kept from the top of the view while the column stays in place. */
export const STICKY_TOP_PX = 16;

/** Whether a column of `height` fits in a view of `viewport` pixels above `dockRoom`. */
export const fitsInView = (height: number, viewport: number, dockRoom: number): boolean => height > 0 && height + STICKY_TOP_PX + dockRoom <= viewport;

/** A ref for the column, and whether it fits (measured again as it, the view or the dock change). */
export function useStickyWhenFits(): [(el: HTMLElement | null) => void, boolean] {
  const dockRoom = useStore(dockStore, (s) => s.room);
  const [el, setEl] = useState<HTMLElement | null>(null);
  const [fits, setFits] = useState(false);
  useEffect(() => {
    if (!el || typeof ResizeObserver === 'undefined') return;
    const scroller = (el.closest('.content') as HTMLElement | null) ?? document.documentElement;
    const measure = () => setFits(fitsInView(el.offsetHeight, scroller.clientHeight, dockRoom));
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    observer.observe(scroller);
    measure();
    return () => observer.disconnect();
  }, [el, dockRoom]);
  return [setEl, fits];
}
