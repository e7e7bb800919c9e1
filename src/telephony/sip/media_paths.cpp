/*
 * Turns queued agent audio into RTP packets and received datagrams into caller audio and digits,
 * with no timer or socket of its own. Sending is pulled by the clock: each tick drains the ring
 * into a queue at the codec's rate, cuts one frame and stamps it with a running header. Receiving
 * is pushed by datagrams, while a separate tick fills silence from the arrival time the datagrams
 * leave behind. The two directions share no state, and nothing here locks, so calls on one object
 * must be serialised.
 */
#include "telephony/sip/media_paths.h"

#include <algorithm>

#include "core/util.h"

namespace vortell::telephony::sip {
namespace {

constexpr std::uint32_t kEngineRateHz = 16000;
// The largest chunk the ring hands over in one piece; resampler and scratch are sized for it.
constexpr std::size_t kChunk = 32768;

std::uint32_t random_u32() {
    const auto b = util::random_uuid_bytes();
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

engine::audio::Resampler make_resampler(std::uint32_t from_hz, std::uint32_t to_hz, std::size_t chunk) {
    engine::audio::Resampler r(from_hz, to_hz);
    r.reserve(chunk);
    return r;
}

}  // namespace

// ---- SendPath ---------------------------------------------------------------------------------

SendPath::Start SendPath::random_start() {
    // Clearing the top bit starts the sequence at 32767 or lower, so at least 32768 packets, about
    // 11 minutes at 50 per second, pass before it wraps to 0.
    return Start{random_u32(), static_cast<std::uint16_t>(random_u32() & 0x7FFF), random_u32()};
}

SendPath::SendPath(Codec codec, Start start)
    : codec_(codec),
      resampler_(make_resampler(kEngineRateHz, audio_rate_hz(codec), kChunk)),
      queue_(2 * kChunk),
      encoder_(codec) {
    header_.ssrc = start.ssrc;
    header_.seq = start.seq;
    header_.timestamp = start.timestamp;
    header_.marker = true;
    resampled_.reserve(kChunk + 2);
}

void SendPath::fresh_resampler() { resampler_ = make_resampler(kEngineRateHz, audio_rate_hz(codec_), kChunk); }

SendPath::Tick SendPath::tick(OutgoingAudio& out, std::uint8_t pt) {
    // `armed_` stays set here, so a clear that leaves nothing to send still reports drained on
    // this tick.
    auto on_clear = [this] {
        // Barge-in: what was taken before the cut is dropped with the resampler's history.
        queue_.clear();
        fresh_resampler();
    };
    out.take(on_clear, [this](std::span<const std::int16_t> chunk) {
        resampled_.clear();
        resampler_.process_into(chunk, resampled_);
        if (!resampled_.empty()) {
            queue_.push(resampled_);
            armed_ = true;
        }
    });

    // With 160 samples per frame and 100 queued, 60 zeros follow them; without the fill, the tail
    // of the previous frame would be sent again.
    const std::size_t n = frame_samples(codec_);
    const std::size_t take = std::min(n, queue_.size());
    for (std::size_t i = 0; i < take; ++i) frame_[i] = queue_.pop();
    std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(take), frame_.begin() + static_cast<std::ptrdiff_t>(n), 0);
    Tick t;
    // `pending` is asked again because the agent may have pushed since `take`; drained then waits
    // for that audio.
    if (armed_ && queue_.empty() && out.pending() == 0) {
        armed_ = false;
        t.drained = true;
    }

    header_.payload_type = pt;
    rtp::write_header(packet_, header_);
    const std::size_t bytes = encoder_.encode(std::span(frame_).first(n), std::span(packet_).subspan(rtp::kHeaderBytes));
    t.datagram = std::span(packet_).first(rtp::kHeaderBytes + bytes);

    // The header now describes the next packet, so this must follow `write_header`. Sequence and
    // timestamp wrap as unsigned values.
    header_.marker = false;
    ++header_.seq;
    header_.timestamp += kTimestampStep;
    return t;
}

void SendPath::skip(std::uint32_t frames) {
    // Zero must leave the marker alone, or the next packet would announce a gap that never was.
    if (frames == 0) return;
    header_.timestamp += frames * kTimestampStep;
    header_.marker = true;
}

void SendPath::set_codec(Codec codec, OutgoingAudio& out) {
    // A re-INVITE that repeats the codec keeps the queued audio and the encoder's state.
    if (codec == codec_) return;
    codec_ = codec;
    out.discard();
    queue_.clear();
    // Reads `codec_`, so the new codec must already be stored.
    fresh_resampler();
    encoder_ = FrameEncoder(codec);
}

// ---- RecvPath ---------------------------------------------------------------------------------

RecvPath::RecvPath(const Endpoint& signalled) : latch_(signalled) {
    // Room for a full `decoded_` buffer doubled from 8 to 16 kHz, plus two samples for rounding.
    resampled_.reserve(4 * rtp::kMaxDatagram + 2);
}

std::optional<RecvPath::Endpoint> RecvPath::on_datagram(std::span<const std::uint8_t> datagram,
                                                        const Endpoint& from, time_point now,
                                                        const MediaParams& params, MediaSink& sink) {
    const auto packet = rtp::parse(datagram);
    if (!packet) return std::nullopt;
    // Events win when both payload types are equal. `te_offered` is tested because `te_pt` holds a
    // default even without an offer.
    const bool event = params.te_offered && packet->payload_type == params.te_pt;
    const bool audio = !event && packet->payload_type == params.pt;
    // Anything else (comfort noise, a codec never agreed, stray traffic) is dropped before it
    // can move the source.
    if (!event && !audio) return std::nullopt;

    const Latch::Verdict verdict = latch_.on_packet(from, packet->seq, packet->ssrc, now);
    if (!verdict.accept) return std::nullopt;
    std::optional<Endpoint> adopted;
    if (verdict.adopted) adopted = from;

    if (event) {
        const auto& p = packet->payload;
        // From here on each exit returns `adopted`, since an event packet can latch the source
        // even when its digit is not reported. Events leave `audio_at_` alone, so silence filling
        // goes on during a long key press.
        if (!params.rfc4733 || p.size() < 4) return adopted;
        const auto digit = rtp::event_digit(p[0]);
        if (!digit) return adopted;
        // Every packet of one event (start, repeats, end) carries the event's timestamp.
        const std::pair key{packet->ssrc, packet->timestamp};
        if (event_ == key) return adopted;
        event_ = key;
        sink.on_digit(*digit);
        return adopted;
    }

    // Must come before the reorder calls below, because `deliver` dereferences `decoder_`.
    if (!decoder_ || decoder_->frame.codec() != params.codec) {
        decoder_.emplace(Decoder{FrameDecoder(params.codec),
                                 make_resampler(audio_rate_hz(params.codec), kEngineRateHz, 2 * rtp::kMaxDatagram)});
    }
    auto out = [this, &sink](std::span<const std::uint8_t> payload) { deliver(payload, sink); };
    if (ssrc_ && *ssrc_ != packet->ssrc) {
        // A new stream (a transfer, a re-bridged leg): its sequence numbers are its own. What
        // the old one left waiting is played in order, then the buffer starts afresh.
        reorder_.flush(out);
    }
    ssrc_ = packet->ssrc;
    reorder_.push(packet->seq, packet->payload, out);
    audio_at_ = now;  // the caller's audio flows: no gap to fill
    filled_ = 0;
    return adopted;
}

std::span<const std::int16_t> RecvPath::gap_frame() {
    static const std::array<std::int16_t, 320> silence{};  // 20 ms at 16 kHz
    return silence;
}

void RecvPath::on_tick(time_point now, MediaSink& sink) {
    if (!audio_at_) audio_at_ = now;
    const auto gap = now - *audio_at_;
    if (gap < kGapFill) return;
    // With the last audio at 0 ms, a tick at 40 ms does nothing, one at 60 ms gives three frames
    // and one at 80 ms a fourth. Counting from the whole gap lets a late tick catch up.
    const auto due = static_cast<std::uint64_t>(gap / std::chrono::milliseconds(kFrameMs));
    for (; filled_ < due; ++filled_) sink.on_caller_audio(gap_frame());
}

void RecvPath::deliver(std::span<const std::uint8_t> payload, MediaSink& sink) {
    // A payload byte can decode to two samples, so the input is capped at half of `decoded_`.
    const std::size_t bytes = std::min(payload.size(), decoded_.size() / 2);
    const std::size_t n = decoder_->frame.decode(payload.first(bytes), decoded_);
    resampled_.clear();
    decoder_->resampler.process_into(std::span<const std::int16_t>(decoded_.data(), n), resampled_);
    if (!resampled_.empty()) sink.on_caller_audio(resampled_);
}

}  // namespace vortell::telephony::sip
