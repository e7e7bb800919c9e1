// The few functions of onnxruntime's C interface the speech model needs. The library ships with
// sherpa-onnx (beside it, loaded as its dependency) and no header: the interface is a table of
// function pointers that only ever grows at its end, so each function is taken by its fixed place
// in the table. `SileroModel` checks the model's input and output names through this table when it
// loads, so a wrong place fails there instead of in a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vortell::engine::audio::ort {

struct Status;
struct Env;
struct Session;
struct SessionOptions;
struct RunOptions;
struct Value;
struct MemoryInfo;
struct Allocator;

enum : int { kLogError = 3 };                 // logging level: errors only
enum : int { kArenaAllocator = 1 };           // allocator type
enum : int { kMemDefault = 0 };               // memory type
enum : int { kFloat = 1, kInt64 = 7 };        // tensor element types

// The table as the library hands it out; `at` returns the function at a fixed place.
struct Api {
    const void* table = nullptr;

    template <class F>
    F at(std::size_t index) const {
        return reinterpret_cast<F>(static_cast<void* const*>(table)[index]);
    }

    const char* error_message(const Status* s) const { return at<const char* (*)(const Status*)>(2)(s); }
    Status* create_env(int level, const char* id, Env** out) const {
        return at<Status* (*)(int, const char*, Env**)>(3)(level, id, out);
    }
    Status* create_session(const Env* env, const char* path, const SessionOptions* o, Session** out) const {
        return at<Status* (*)(const Env*, const char*, const SessionOptions*, Session**)>(7)(env, path, o, out);
    }
    Status* run(Session* s, const RunOptions* ro, const char* const* in_names, const Value* const* in, std::size_t n_in,
                const char* const* out_names, std::size_t n_out, Value** out) const {
        return at<Status* (*)(Session*, const RunOptions*, const char* const*, const Value* const*, std::size_t,
                              const char* const*, std::size_t, Value**)>(9)(s, ro, in_names, in, n_in, out_names, n_out,
                                                                             out);
    }
    Status* create_session_options(SessionOptions** out) const {
        return at<Status* (*)(SessionOptions**)>(10)(out);
    }
    Status* set_intra_op_threads(SessionOptions* o, int n) const { return at<Status* (*)(SessionOptions*, int)>(24)(o, n); }
    Status* set_inter_op_threads(SessionOptions* o, int n) const { return at<Status* (*)(SessionOptions*, int)>(25)(o, n); }
    Status* input_count(const Session* s, std::size_t* out) const {
        return at<Status* (*)(const Session*, std::size_t*)>(30)(s, out);
    }
    Status* output_count(const Session* s, std::size_t* out) const {
        return at<Status* (*)(const Session*, std::size_t*)>(31)(s, out);
    }
    Status* input_name(const Session* s, std::size_t i, Allocator* a, char** out) const {
        return at<Status* (*)(const Session*, std::size_t, Allocator*, char**)>(36)(s, i, a, out);
    }
    Status* output_name(const Session* s, std::size_t i, Allocator* a, char** out) const {
        return at<Status* (*)(const Session*, std::size_t, Allocator*, char**)>(37)(s, i, a, out);
    }
    Status* tensor_over(const MemoryInfo* m, void* data, std::size_t bytes, const std::int64_t* shape, std::size_t dims,
                        int type, Value** out) const {
        return at<Status* (*)(const MemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int, Value**)>(49)(
            m, data, bytes, shape, dims, type, out);
    }
    Status* cpu_memory_info(int allocator, int mem, MemoryInfo** out) const {
        return at<Status* (*)(int, int, MemoryInfo**)>(69)(allocator, mem, out);
    }
    Status* allocator_free(Allocator* a, void* p) const { return at<Status* (*)(Allocator*, void*)>(76)(a, p); }
    Status* default_allocator(Allocator** out) const { return at<Status* (*)(Allocator**)>(78)(out); }
    void release_env(Env* e) const { at<void (*)(Env*)>(92)(e); }
    void release_status(Status* s) const { at<void (*)(Status*)>(93)(s); }
    void release_memory_info(MemoryInfo* m) const { at<void (*)(MemoryInfo*)>(94)(m); }
    void release_session(Session* s) const { at<void (*)(Session*)>(95)(s); }
    void release_value(Value* v) const { at<void (*)(Value*)>(96)(v); }
    void release_session_options(SessionOptions* o) const { at<void (*)(SessionOptions*)>(100)(o); }

    // The message of a failed status, released; empty for success.
    std::string take(Status* s) const;
};

}  // namespace vortell::engine::audio::ort
