// Keys pressed as the keyboard presses them, for the tests of the composite controls
// (components/composite.ts names keys the same way).
import { act } from 'react';

/**
 * Presses `name` ("Home", "Alt+ArrowLeft", "Space") on `el`: a keydown that bubbles and may be
 * cancelled, as a real key's is. Whether its default action was prevented, that is whether the
 * browser would have left it undone (the page not scrolled).
 */
export async function pressKey(el: Element, name: string): Promise<boolean> {
  const parts = name.split('+');
  const key = parts.pop()!;
  const held = new Set(parts);
  const ev = new KeyboardEvent('keydown', {
    key: key === 'Space' ? ' ' : key,
    ctrlKey: held.has('Ctrl'),
    altKey: held.has('Alt'),
    shiftKey: held.has('Shift'),
    metaKey: held.has('Meta'),
    bubbles: true,
    cancelable: true,
  });
  await act(async () => void el.dispatchEvent(ev));
  return ev.defaultPrevented;
}
