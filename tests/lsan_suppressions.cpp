// Linked into every test program and into the test build of the program: any of them may load
// the speech detector, and onnxruntime (inside the sherpa-onnx library) keeps a few CPU
// descriptions for the life of the process without a pointer LeakSanitizer can see; the
// library's built-in espeak-ng (the local voices) keeps its voice tables the same way.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libonnxruntime.so\nleak:libsherpa-onnx-c-api.so\n";
}
