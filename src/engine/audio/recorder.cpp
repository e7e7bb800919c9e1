#include "engine/audio/recorder.h"

#include "core/data_disk.h"
#include "core/regular_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include "engine/audio/pcm.h"
#include "engine/audio/sample_fifo.h"
#include "engine/audio/sample_queue.h"

namespace vortell::engine::audio {

namespace {

// Between the session and the writer: about 1 s, four writer periods, so a writer held up by a
// slow disk for less than that costs the session no lock; past it the queue's overflow takes the rest.
constexpr std::size_t kQueueSamples = 16384;
// Caller audio held within one tick; more than this (no tick, a burst) goes without waiting.
constexpr std::size_t kCallerHold = 16000;

std::string lossy_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
    const auto n = static_cast<std::int32_t>(in.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(in, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

// Writes all of `data` at `offset`; false on any error.
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, offset);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        data += w;
        offset += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::int16_t saturate(int v) { return static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

}  // namespace

// The file side of a recording, shared by the session's recorder and the writer.
struct Recorder::File {
    explicit File(std::filesystem::path p) : path(std::move(p)), queue(kQueueSamples) {}
    ~File() {
        if (fd >= 0) ::close(fd);
    }

    const std::filesystem::path path;
    SampleFifo queue;  // session -> writer
    std::atomic<bool> failed{false};
    std::atomic<bool> out_of_room{false};  // the failure was the disk's lack of room

    // A write failed (errno tells why): nothing more is written.
    void fail_write() {
        if (errno == ENOSPC || errno == EDQUOT) out_of_room = true;
        failed = true;
    }

    std::mutex mu;                   // held for a pass over the file
    int fd = -1;                     // GUARDED_BY(mu)
    std::uint32_t written = 0;       // GUARDED_BY(mu) data bytes in the file
    bool finished = false;           // GUARDED_BY(mu)
    bool kept = false;               // GUARDED_BY(mu) finished with its audio
    std::vector<std::uint8_t> bytes; // GUARDED_BY(mu) the pass's scratch

    // REQUIRES: mu is held. Appends what is queued, then the header that describes it: a process
    // killed at any point leaves a file whose header is at most one pass behind its data.
    void write_pending() {
        if (finished) return;
        bytes.clear();
        queue.take([&](std::span<const std::int16_t> samples) {
            for (std::int16_t s : samples) {
                const auto v = static_cast<std::uint16_t>(s);
                bytes.push_back(static_cast<std::uint8_t>(v));
                bytes.push_back(static_cast<std::uint8_t>(v >> 8));
            }
        });
        if (bytes.empty() || failed.load()) return;
        // The room a full data disk has left is for the calls' records (db/db.h): the recording
        // gives way as if the disk had refused it.
        if (data_disk::full()) {
            out_of_room = true;
            failed = true;
            return;
        }
        // The header cannot describe more; the recording ends there.
        const std::size_t n = std::min<std::size_t>(bytes.size(), kWavMaxDataBytes - written);
        if (n == 0) return;
        if (!pwrite_all(fd, bytes.data(), n, static_cast<off_t>(kWavHeaderBytes + written))) {
            fail_write();
            return;
        }
        written += static_cast<std::uint32_t>(n);
        const auto h = wav_header(written, kSampleRateHz);
        if (!pwrite_all(fd, h.data(), h.size(), 0)) fail_write();
    }

    // REQUIRES: mu is held. The last pass; the file is closed, and removed when it holds nothing.
    void close_locked() {
        if (finished) return;
        write_pending();
        finished = true;
        const bool closed = ::close(fd) == 0;
        if (!closed) fail_write();
        fd = -1;
        kept = closed && !failed.load() && written > 0;
        if (!kept) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
};

namespace {

// The process's recording writer: one thread that appends every open recording's queue to its
// file every `kWritePeriod`. Started with the first recording, stopped at exit.
class Writer {
public:
    static Writer& get() {
        static Writer writer;
        return writer;
    }

    void add(std::shared_ptr<Recorder::File> file) {
        std::lock_guard lock(mu_);
        files_.push_back(std::move(file));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    void remove(const Recorder::File* file) {
        std::lock_guard lock(mu_);
        std::erase_if(files_, [&](const auto& f) { return f.get() == file; });
    }
    void finish_all() {
        std::vector<std::shared_ptr<Recorder::File>> files;
        {
            std::lock_guard lock(mu_);
            files.swap(files_);
        }
        for (auto& f : files) {
            std::lock_guard lock(f->mu);
            f->close_locked();
        }
    }

    ~Writer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "vortell-rec");
        std::vector<std::shared_ptr<Recorder::File>> files;
        std::unique_lock lock(mu_);
        while (!stop_) {
            cv_.wait_for(lock, Recorder::kWritePeriod);
            files = files_;
            lock.unlock();
            for (auto& f : files) {
                std::lock_guard file_lock(f->mu);
                f->write_pending();
            }
            files.clear();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Recorder::File>> files_;  // GUARDED_BY(mu_)
    bool stop_ = false;                                   // GUARDED_BY(mu_)
    std::thread thread_;
};

}  // namespace

// The session's side.
struct Recorder::State {
    std::shared_ptr<File> file;
    SampleQueue agent{kAgentCarry + 4096};    // heard, waiting for caller audio
    SampleQueue caller{kCallerHold + 4096};   // caller audio of this tick, waiting for agent audio
    std::array<std::int16_t, 512> scratch{};
    std::uint32_t bytes = 0;  // data bytes handed to the file side (saturating at the WAV limit)
};

Recorder::Recorder(std::unique_ptr<State> state) : s_(std::move(state)) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&&) noexcept = default;

Recorder::~Recorder() {
    if (!s_) return;
    Writer::get().remove(s_->file.get());
    File& f = *s_->file;
    std::lock_guard lock(f.mu);
    if (f.finished || f.fd < 0) return;
    // Kept as it stands (the header describes it); the file is not removed.
    f.write_pending();
    ::close(f.fd);
    f.fd = -1;
    f.finished = true;
}

Result<Recorder> Recorder::create(const std::filesystem::path& path) {
    auto file = std::make_shared<File>(path);
    // Made anew: whatever stood at the name (a link, a second name of another file) is never
    // written through.
    auto made = regular_file::create_own(path);
    if (!made) {
        const std::error_code ec(made.error(), std::generic_category());
        return fail(AppError::io(path.string() + ": " + ec.message()));
    }
    file->fd = made->release();
    const auto h = wav_header(0, kSampleRateHz);
    if (!pwrite_all(file->fd, h.data(), h.size(), 0)) file->fail_write();
    auto state = std::make_unique<State>();
    state->file = file;
    Writer::get().add(std::move(file));
    return Recorder(std::move(state));
}

void Recorder::emit(std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    const std::uint32_t room = (kWavMaxDataBytes - s_->bytes) / 2;
    const auto n = std::min<std::size_t>(samples.size(), room);
    if (n == 0) return;
    s_->file->queue.push(samples.first(n));
    s_->bytes += static_cast<std::uint32_t>(2 * n);
}

// `caller` mixed with the `agent_n` oldest agent samples (agent_n <= caller.size()).
void Recorder::emit_mixed(std::span<const std::int16_t> caller, std::size_t agent_n) {
    auto& out = s_->scratch;
    while (!caller.empty()) {
        const std::size_t n = std::min(caller.size(), out.size());
        for (std::size_t i = 0; i < n; ++i) {
            int v = caller[i];
            if (agent_n > 0) {
                v += s_->agent.pop();
                --agent_n;
            }
            out[i] = saturate(v);
        }
        emit(std::span<const std::int16_t>(out.data(), n));
        caller = caller.subspan(n);
    }
}

void Recorder::caller(std::span<const std::int16_t> frame) {
    // Mixed with the agent audio already waiting, as far as it reaches.
    const std::size_t mixed = std::min(frame.size(), s_->agent.size());
    emit_mixed(frame.first(mixed), mixed);
    frame = frame.subspan(mixed);
    if (frame.empty()) return;
    // The rest waits for agent audio heard in the same tick.
    if (s_->caller.size() + frame.size() > kCallerHold) commit();
    if (frame.size() > kCallerHold) {
        emit(frame);
        return;
    }
    s_->caller.push(frame);
}

void Recorder::agent_heard(std::span<const std::int16_t> samples) {
    // First the caller audio of this tick that waits for it.
    while (!samples.empty() && !s_->caller.empty()) {
        auto& out = s_->scratch;
        const std::size_t n = std::min({samples.size(), s_->caller.size(), out.size()});
        for (std::size_t i = 0; i < n; ++i) out[i] = saturate(int{s_->caller.pop()} + samples[i]);
        emit(std::span<const std::int16_t>(out.data(), n));
        samples = samples.subspan(n);
    }
    if (samples.empty()) return;
    // The rest waits for caller audio; what would wait longer than the carry goes alone now.
    const std::size_t total = s_->agent.size() + samples.size();
    if (total > kAgentCarry) {
        std::size_t excess = total - kAgentCarry;
        auto& out = s_->scratch;
        while (excess > 0 && !s_->agent.empty()) {
            const std::size_t n = std::min({excess, s_->agent.size(), out.size()});
            for (std::size_t i = 0; i < n; ++i) out[i] = s_->agent.pop();
            emit(std::span<const std::int16_t>(out.data(), n));
            excess -= n;
        }
        emit(samples.first(excess));
        samples = samples.subspan(excess);
    }
    s_->agent.push(samples);
}

void Recorder::write(std::span<const std::int16_t> samples) {
    commit();
    emit(samples);
}

void Recorder::commit() {
    auto& out = s_->scratch;
    while (!s_->caller.empty()) {
        const std::size_t n = std::min(s_->caller.size(), out.size());
        for (std::size_t i = 0; i < n; ++i) out[i] = s_->caller.pop();
        emit(std::span<const std::int16_t>(out.data(), n));
    }
}

std::optional<std::string> Recorder::finish() {
    File& f = *s_->file;
    {
        std::lock_guard lock(f.mu);
        if (f.finished) {
            // Already closed (by a shutdown that could not wait, or an earlier call).
            Writer::get().remove(&f);
            if (!std::exchange(f.kept, false)) return std::nullopt;
            return lossy_utf8(f.path.string());
        }
    }
    commit();
    auto& out = s_->scratch;
    while (!s_->agent.empty()) {
        const std::size_t n = std::min(s_->agent.size(), out.size());
        for (std::size_t i = 0; i < n; ++i) out[i] = s_->agent.pop();
        emit(std::span<const std::int16_t>(out.data(), n));
    }
    Writer::get().remove(&f);
    std::lock_guard lock(f.mu);
    f.close_locked();
    if (!f.kept) return std::nullopt;
    f.kept = false;  // reported once
    return lossy_utf8(f.path.string());
}

void Recorder::flush() {
    File& f = *s_->file;
    std::lock_guard lock(f.mu);
    f.write_pending();
}

std::uint32_t Recorder::bytes() const { return s_->bytes; }
bool Recorder::failed() const { return s_->file->failed.load(); }
bool Recorder::out_of_room() const { return s_->file->out_of_room.load(); }
std::size_t Recorder::agent_queued() const { return s_->agent.size(); }
const std::filesystem::path& Recorder::path() const { return s_->file->path; }

void finish_open_recordings() { Writer::get().finish_all(); }

Result<std::uint32_t> repair_recording(const std::filesystem::path& path) {
    auto io_error = [&path](int err) {
        const std::error_code ec(err, std::generic_category());
        return fail(AppError::io(path.string() + ": " + ec.message()));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return io_error(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(AppError::make(ErrorCode::corrupt_file, path.string()));
    std::array<std::uint8_t, kWavHeaderBytes> head{};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= head.size() && ::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        return io_error(errno);
    }
    // Only a file this recorder writes: the same 44-byte header, 16 kHz mono 16-bit.
    const auto expected = wav_header(0, Recorder::kSampleRateHz);
    auto same = [&](std::size_t at, std::size_t n) { return std::memcmp(head.data() + at, expected.data() + at, n) == 0; };
    if (size >= head.size() && !(same(0, 4) && same(8, 32) && same(36, 4))) {
        return fail(AppError::make(ErrorCode::corrupt_file, path.string()));
    }
    const std::uint64_t audio = size >= head.size() ? size - head.size() : 0;
    const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(audio, kWavMaxDataBytes) & ~std::uint64_t{1});
    if (data == 0) {
        // Only the name goes: another name of the file keeps it.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return 0u;
    }
    const auto h = wav_header(data, Recorder::kSampleRateHz);
    if (std::memcmp(h.data(), head.data(), h.size()) == 0) return data;
    // The header is written only into a file of this one name: a recording that shares its bytes
    // with another name (a backup made of links) is copied into a file of its own first, and the
    // other name keeps the file as it was. Without room for the copy it is left as it is.
    auto own = regular_file::open_own_copied(path, O_WRONLY, size);
    if (!own) {
        if (own.error() == regular_file::Own::shared) {
            const std::error_code ec(errno, std::generic_category());
            return fail(AppError::io(path.string() + ": are și alt nume, iar o copie a ei nu a putut fi făcută (" +
                                     ec.message() + "); a rămas cum era"));
        }
        return fail(AppError::make(ErrorCode::corrupt_file, path.string()));
    }
    if (!pwrite_all(own->fd(), h.data(), h.size(), 0)) return io_error(errno);
    return data;
}

}  // namespace vortell::engine::audio
