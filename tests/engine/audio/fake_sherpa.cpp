// A stand-in for the sherpa-onnx library that loads (the version and the speech detector's
// functions are there) but brings no onnxruntime, so the speech model cannot be made over it: a
// library that loads and then fails, as a damaged or mismatched onnxruntime would make the real one.
// Built twice, the second copy marked never to be unloaded (-z nodelete).
extern "C" {

__attribute__((visibility("default"))) const char* SherpaOnnxGetVersionStr() { return "1.13.4"; }
__attribute__((visibility("default"))) void* SherpaOnnxCreateVoiceActivityDetector() { return nullptr; }
__attribute__((visibility("default"))) void SherpaOnnxDestroyVoiceActivityDetector() {}
__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorAcceptWaveform() {}
__attribute__((visibility("default"))) int SherpaOnnxVoiceActivityDetectorEmpty() { return 1; }
__attribute__((visibility("default"))) int SherpaOnnxVoiceActivityDetectorDetected() { return 0; }
__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorClear() {}
}
