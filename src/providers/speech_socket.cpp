/*
 * Sends one finished utterance over a WebSocket and collects the answer. Samples become bytes,
 * bytes become frames, and an `Outbox` offers those to the connection's bounded queue. `exchange`
 * runs both directions in one loop: it pumps frames, feeds at most one incoming event per turn to
 * the `Receiver`, and suspends only in `wait_until` when neither side can move. The receiver alone
 * ends that loop, through its `done` flag and its deadline.
 */
#include "providers/speech_socket.h"

#include <cctype>

#include "platform/runtime/timeout.h"
#include "providers/commands.h"
#include "providers/conversation.h"
#include "providers/http.h"

namespace vortell::providers::speech_socket {

namespace asio = boost::asio;
using i18n::Text;

namespace {

// Romanian, English, Italian, Spanish; each text needs the one placeholder for the number.
constexpr Text kCloseCode{"cod de închidere {}", "close code {}", "codice di chiusura {}", "código de cierre {}"};

}  // namespace

std::string ws_base(std::string_view base) {
    std::string b = strip_slashes(base);
    if (b.starts_with("https://")) return "wss://" + b.substr(8);
    if (b.starts_with("http://")) return "ws://" + b.substr(7);
    return b;
}

Result<std::shared_ptr<const ws::TlsConfig>> tls() {
    auto config = ws::tls_config();
    if (!config) return fail(ErrorCode::internal, "TLS: " + config.error().message);
    return std::move(*config);
}

bool stream_address_ok(std::string_view url, std::string_view base) {
    auto a = ws::parse_address(url);
    if (!a) return false;
    return a->tls || !base.starts_with("https://");
}

asio::awaitable<std::expected<Opened, OpenError>> open(std::string url, std::optional<std::string> authorization,
                                                       const ConnectTexts& texts,
                                                       std::chrono::milliseconds connect_limit) {
    ws::ConnectOptions options;
    options.timeout = connect_limit;
    if (authorization) options.headers.push_back({"Authorization", std::move(*authorization)});
    if (auto parsed = ws::parse_address(url); parsed && parsed->tls) {
        auto config = tls();
        if (!config) co_return std::unexpected(OpenError{std::move(config.error()), 0});
        options.tls = std::move(*config);
    }
    auto conn = co_await ws::connect(std::move(url), std::move(options));
    if (conn) co_return Opened{std::move(*conn)};
    const ws::Error& e = conn.error();
    switch (e.kind) {
        case ws::ErrorKind::invalid_request:
            // 400 falls in the range `stops_stream` treats as final, since retrying an unusable
            // address gains nothing; the 0 of a timeout or network error does not.
            co_return std::unexpected(OpenError{AppError::make(ErrorCode::internal, i18n::Phrase(*texts.invalid, e.message)), 400});
        case ws::ErrorKind::tls_setup:
            co_return std::unexpected(OpenError{AppError::make(ErrorCode::internal, "TLS: " + e.message), 0});
        case ws::ErrorKind::timeout:
            co_return std::unexpected(OpenError{AppError::make(ErrorCode::timeout, i18n::Phrase(*texts.timeout)), 0});
        case ws::ErrorKind::refused:
            co_return std::unexpected(OpenError{http::status_error(texts.provider, e.status, e.body), e.status});
        default:
            co_return std::unexpected(OpenError{AppError::make(ErrorCode::network, i18n::Phrase(*texts.cannot, e.message)), 0});
    }
}

// For "a", two spaces, "b", the second space gives an empty run, which is skipped, so the result
// is "a b" without leading, doubled or trailing spaces.
std::string collapse_spaces(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Split at Unicode white space as `trim` knows it: trim each run's surroundings.
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        std::string_view word = trim(text.substr(i, j - i));
        if (!word.empty()) {
            if (!out.empty()) out += ' ';
            out += word;
        }
        i = j + 1;
    }
    return out;
}

std::string pcm_bytes(std::span<const std::int16_t> samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Unsigned, so the shift brings in zeros: -2 is 0xFFFE and gives the bytes FE, FF whatever
        // the host's byte order.
        const auto v = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<char>(v & 0xff);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

std::size_t frame_bytes(std::uint32_t rate_hz, std::uint32_t ms) {
    // Widened to 64 bits before multiplying, so rate times duration cannot overflow. The division
    // rounds down: 11025 Hz for 20 ms is 220 samples, 440 bytes.
    const std::uint64_t samples = static_cast<std::uint64_t>(rate_hz) * ms / 1000;
    return static_cast<std::size_t>(samples == 0 ? 1 : samples) * 2;
}

i18n::Phrase close_detail(std::uint16_t code, std::string_view reason) {
    const std::string said = reason.empty() ? std::string() : " (" + std::string(reason) + ")";
    return i18n::Phrase::each([&](i18n::UiLanguage lang) { return i18n::format_in(lang, kCloseCode, code) + said; });
}

std::vector<OutFrame> utterance_frames(std::optional<std::string> first, std::string_view bytes, std::size_t piece,
                                       std::optional<std::string> last) {
    std::vector<OutFrame> frames;
    // A piece of 0 would divide by zero below and keep the loop from advancing.
    if (piece == 0) piece = 1;
    // Room for `first`, `last` and a shorter final piece: 5000 bytes in pieces of 2560 give 1 + 3
    // = 4 frames, the audio ones holding 2560 and 2440 bytes.
    frames.reserve(bytes.size() / piece + 3);
    if (first) frames.push_back({ws::Kind::text, std::move(*first)});
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        frames.push_back({ws::Kind::binary, std::string(bytes.substr(at, piece))});
    if (last) frames.push_back({ws::Kind::text, std::move(*last)});
    return frames;
}

std::vector<OutFrame> audio_frames(std::optional<std::string> first, const AudioPcm16& audio, std::uint32_t rate_hz,
                                   std::uint32_t piece_ms, std::optional<std::string> last) {
    std::string bytes;
    if (audio.sample_rate == rate_hz) {
        bytes = pcm_bytes(audio.samples);
    } else {
        bytes = pcm_bytes(resample_linear(audio.samples, audio.sample_rate, rate_hz));
    }
    return utterance_frames(std::move(first), bytes, frame_bytes(rate_hz, piece_ms), std::move(last));
}

void Outbox::pump(ws::Connection& conn) {
    while (state_ == State::sending && next_ < frames_.size()) {
        const auto queued = conn.try_send(frames_[next_].kind, frames_[next_].data);
        if (queued == ws::Connection::Queued::full) return;
        if (queued == ws::Connection::Queued::closed) {
            // Called for its effect: it records the connection's failure in `state_` and `error_`.
            state(conn);
            return;
        }
        // Frees an accepted frame's memory early. A frame met by a full queue keeps its data,
        // because the next `pump` offers it again.
        frames_[next_].data.clear();
        frames_[next_].data.shrink_to_fit();
        ++next_;
    }
}

// `sent` and `failed` are final. Having queued every frame is not enough for `sent`: the
// connection must also report that its sending is idle.
Outbox::State Outbox::state(const ws::Connection& conn) {
    if (state_ != State::sending) return state_;
    if (auto failure = conn.send_failure()) {
        state_ = State::failed;
        error_ = failure->message;
    } else if (next_ == frames_.size() && conn.send_idle()) {
        state_ = State::sent;
    }
    return state_;
}

// Returns without saying whether news or the deadline ended the wait, so the caller must check
// both again. A deadline already reached returns without suspending.
asio::awaitable<void> wait_until(ws::Connection& conn, Clock::time_point deadline, Clock& clock) {
    const auto now = clock.now();
    if (deadline <= now) co_return;
    // The one place where the recognisers race a socket against their clock.
    co_await runtime::with_timeout(conn.wait(), deadline - now, clock);
}

asio::awaitable<Outbox::State> exchange(ws::Connection& conn, Outbox& outbox, Receiver& rx, Clock& clock) {
    // Must come before the first look at `deadline()`, which starts at the clock's epoch and would
    // read as long past.
    rx.start(clock.now());
    bool audio_sent = false;
    while (!rx.done()) {
        outbox.pump(conn);
        // Runs once, for failed sending as well as complete sending. A send failure does not end
        // the exchange, so messages from the service can still be read; the returned state tells
        // the two apart.
        if (!audio_sent && outbox.state(conn) != Outbox::State::sending) {
            audio_sent = true;
            rx.on_audio_sent(clock.now());
            continue;
        }
        // Polled before the deadline is checked, so a message that has already arrived wins over a
        // limit that expired meanwhile.
        if (auto event = conn.poll()) {
            const auto now = clock.now();
            if (!*event) {
                rx.on_error(event->error(), now);
            } else if ((*event)->kind == ws::Kind::text) {
                rx.on_text((*event)->data, now);
            } else if ((*event)->kind == ws::Kind::binary) {
                rx.on_binary(now);
            } else {
                rx.on_close((*event)->close_code, (*event)->data, now);
            }
            continue;
        }
        if (clock.now() >= rx.deadline()) {
            // The receiver must finish or move its deadline here; otherwise the loop would come
            // straight back without suspending.
            rx.on_deadline(clock.now());
            continue;
        }
        co_await wait_until(conn, rx.deadline(), clock);
    }
    // Asked again because the last frames may have been written since the previous check; only an
    // outbox still sending is cut.
    Outbox::State sent = outbox.state(conn);
    if (sent == Outbox::State::sending) {
        conn.stop_sending();
        outbox.cut();
        sent = Outbox::State::failed;
    }
    co_return sent;
}

}  // namespace vortell::providers::speech_socket
