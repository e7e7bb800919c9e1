// Copying text that is still being fetched. A web view lets a page write to the clipboard only
// while the click that asked for it is being handled (WebKit refuses a write that follows an
// awaited command), so the write starts at once with a clipboard item whose text arrives later.
// Where that form is missing the text is written once it has come.

/** Puts `text` on the clipboard; rejects with the text's own failure when it could not be had. */
export async function copyText(text: string | Promise<string>): Promise<void> {
  const clipboard = navigator.clipboard;
  if (typeof text === 'string') return clipboard.writeText(text);
  if (typeof ClipboardItem === 'function' && typeof clipboard.write === 'function') {
    const blob = text.then((t) => new Blob([t], { type: 'text/plain' }));
    try {
      await clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
      return;
    } catch (err) {
      // The clipboard's refusal says less than the command's own error, when there is one.
      await text;
      throw err;
    }
  }
  return clipboard.writeText(await text);
}
