// Copying a text still being fetched: the write starts before the text has come (a web view allows
// it only then), and a text that cannot be had fails with its own error, not the clipboard's.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../testing/deferred';
import { copyText } from './clipboard';

class Item {
  constructor(public data: Record<string, Promise<Blob>>) {}
}

function stubClipboard() {
  const writes: Item[] = [];
  const clipboard = {
    writeText: vi.fn(async () => undefined),
    write: vi.fn(async (items: Item[]) => {
      writes.push(...items);
      await items[0].data['text/plain'];
    }),
  };
  vi.stubGlobal('navigator', { clipboard });
  vi.stubGlobal('ClipboardItem', Item);
  return { clipboard, writes };
}

afterEach(() => vi.unstubAllGlobals());

describe('copyText', () => {
  it('starts the write at once and fills it when the text comes', async () => {
    const { clipboard, writes } = stubClipboard();
    const text = deferred<string>();
    const done = copyText(text.promise);
    expect(clipboard.write).toHaveBeenCalledTimes(1);
    text.resolve('the report');
    await done;
    expect(await (await writes[0].data['text/plain']).text()).toBe('the report');
    expect(clipboard.writeText).not.toHaveBeenCalled();
  });

  it("fails with the text's own error", async () => {
    stubClipboard();
    const failure = { code: 'not_found', message: 'The run is gone.' };
    await expect(copyText(Promise.reject(failure))).rejects.toBe(failure);
  });

  it('writes a text at hand, or one that came, where clipboard items are missing', async () => {
    const { clipboard } = stubClipboard();
    vi.stubGlobal('ClipboardItem', undefined);
    await copyText('now');
    await copyText(Promise.resolve('later'));
    expect(clipboard.writeText.mock.calls).toEqual([['now'], ['later']]);
  });
});
