// A stand-in for the speech detector's library whose first call never returns, so that the
// detector's load is still running whenever the application is asked to stop. It has the
// functions the application looks for; none of the others is ever reached.
#include <unistd.h>

extern "C" {

__attribute__((visibility("default"))) const char* SherpaOnnxGetVersionStr() {
    for (;;) ::pause();
}

__attribute__((visibility("default"))) void* SherpaOnnxCreateVoiceActivityDetector() { return nullptr; }
__attribute__((visibility("default"))) void SherpaOnnxDestroyVoiceActivityDetector() {}
__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorAcceptWaveform() {}
__attribute__((visibility("default"))) int SherpaOnnxVoiceActivityDetectorEmpty() { return 1; }
__attribute__((visibility("default"))) int SherpaOnnxVoiceActivityDetectorDetected() { return 0; }
__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorClear() {}
}
