// The address of the audio-worklet module, built as an asset of its own so the shell can list
// its hash in the content security policy. Load it with audioContext.audioWorklet.addModule().
import workletUrl from './voice-worklets?worker&url';

export { workletUrl };
