#include "engine/audio/recorder.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include "engine/audio/pcm.h"

namespace vortell::engine::audio {

namespace {

constexpr std::size_t kBufferBytes = 8192;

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

// Writes all of `data` at the file's current offset; false on any error.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

struct Recorder::State {
    std::filesystem::path path;
    int fd = -1;
    std::array<std::uint8_t, kBufferBytes> buffer{};
    std::size_t used = 0;       // bytes in `buffer`
    std::uint32_t bytes = 0;    // data bytes accepted (in the file or the buffer)
    bool failed = false;
    bool finished = false;
    SampleQueue agent{Recorder::kSampleRateHz * 2};  // 2 s before it first grows

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    bool flush() {
        if (failed) return false;
        if (used > 0 && !write_all(fd, buffer.data(), used)) failed = true;
        used = 0;
        return !failed;
    }

    void put(std::int16_t sample) {
        if (failed) return;
        // The header cannot describe more; the recording ends here.
        if (bytes > kWavMaxDataBytes - 2) return;
        if (used + 2 > buffer.size() && !flush()) return;
        const auto v = static_cast<std::uint16_t>(sample);
        buffer[used++] = static_cast<std::uint8_t>(v);
        buffer[used++] = static_cast<std::uint8_t>(v >> 8);
        bytes += 2;
    }

    void put_header(std::uint32_t data_bytes) {
        const auto h = wav_header(data_bytes, Recorder::kSampleRateHz);
        std::memcpy(buffer.data() + used, h.data(), h.size());
        used += h.size();
    }
};

Recorder::Recorder(std::unique_ptr<State> state) : s_(std::move(state)) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&&) noexcept = default;
Recorder::~Recorder() = default;

Result<Recorder> Recorder::create(const std::filesystem::path& path) {
    auto s = std::make_unique<State>();
    s->path = path;
    s->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (s->fd < 0) {
        const std::error_code ec(errno, std::generic_category());
        return fail(AppError::io(path.string() + ": " + ec.message()));
    }
    s->put_header(0);
    return Recorder(std::move(s));
}

void Recorder::caller(std::span<const std::int16_t> frame) {
    for (std::int16_t c : frame) {
        int v = c;
        if (!s_->agent.empty()) {
            v += s_->agent.pop();
            v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
        }
        s_->put(static_cast<std::int16_t>(v));
    }
}

void Recorder::agent_heard(std::span<const std::int16_t> samples) { s_->agent.push(samples); }

void Recorder::write(std::span<const std::int16_t> samples) {
    for (std::int16_t v : samples) s_->put(v);
}

std::optional<std::string> Recorder::finish() {
    State& s = *s_;
    if (s.finished) return std::nullopt;
    s.finished = true;
    while (!s.agent.empty()) s.put(s.agent.pop());
    bool ok = s.flush();
    if (ok && s.bytes > 0) {
        const auto h = wav_header(s.bytes, kSampleRateHz);
        ok = ::lseek(s.fd, 0, SEEK_SET) == 0 && write_all(s.fd, h.data(), h.size());
    }
    const bool closed = ::close(s.fd) == 0;
    s.fd = -1;
    if (ok && closed && s.bytes > 0) return lossy_utf8(s.path.string());
    std::error_code ec;
    std::filesystem::remove(s.path, ec);
    return std::nullopt;
}

std::uint32_t Recorder::bytes() const { return s_->bytes; }
bool Recorder::failed() const { return s_->failed; }
std::size_t Recorder::agent_queued() const { return s_->agent.size(); }
const std::filesystem::path& Recorder::path() const { return s_->path; }

}  // namespace vortell::engine::audio
