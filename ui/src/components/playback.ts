/** Starting one recording pauses any other that is playing. Installed once at start. */
export function installSinglePlayback(doc: Document = document): void {
  doc.addEventListener(
    'play',
    (ev) => {
      const started = ev.target;
      if (!(started instanceof HTMLMediaElement)) return;
      for (const el of doc.querySelectorAll<HTMLMediaElement>('audio, video')) {
        if (el !== started && !el.paused) el.pause();
      }
    },
    true,
  );
}
