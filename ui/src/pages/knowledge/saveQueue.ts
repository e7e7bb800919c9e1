// Saves of one document never overlap: each waits for the previous save of the same document,
// whatever became of it, across editor instances (a background save on leaving and the next
// opening of the same document, which waits for it).
const chains = new Map<string, Promise<unknown>>();

export function queueSave<T>(docId: string, run: () => Promise<T>): Promise<T> {
  const before = chains.get(docId) ?? Promise.resolve();
  const mine = before.catch(() => undefined).then(run);
  const settled = mine.catch(() => undefined);
  chains.set(docId, settled);
  settled.then(() => {
    if (chains.get(docId) === settled) chains.delete(docId);
  });
  return mine;
}

/** Resolves once every save queued so far for the document has finished. */
export function savesDone(docId: string): Promise<void> {
  return (chains.get(docId) ?? Promise.resolve()).then(() => undefined);
}

export function hasQueuedSave(docId: string): boolean {
  return chains.has(docId);
}

/** Words (runs that start with a letter or digit) and UTF-16 characters of a text. */
export function countText(text: string): { words: number; chars: number } {
  const words = text.match(/[\p{L}\p{N}][\p{L}\p{N}'’-]*/gu);
  return { words: words ? words.length : 0, chars: text.length };
}
