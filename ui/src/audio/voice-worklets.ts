// Audio-worklet module of the voice test and the live monitor. It runs in the audio rendering
// thread; the processors "vortell-capture", "vortell-player" and "vortell-monitor" are registered
// here when the voice test and the monitor are built.
export {};
