/*
 * Makes and measures audio samples for tests, passing sound between this process and command-line
 * tools through files. The speech and noise makers have the shell write headerless samples into a
 * temporary folder, then load them before that folder goes; a failed command gives an empty
 * vector, so callers need to check the size. The sample readers and writers sit on the byte ones
 * and fix the order as low byte first.
 */
#include "engine/audio/audio_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include <fmt/format.h>

namespace vortell::engine::audio::test {

// Only standard output is collected, and it is returned even when the command fails, so `ok` alone
// tells the two apart.
std::string run(const std::string& command, bool* ok) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Reading to the end comes first: closing earlier could break the pipe under a child still
    // writing. Zero means a normal exit with code 0; a signal or another code counts as failure.
    const int status = ::pclose(p);
    if (ok) *ok = status == 0;
    return out;
}

bool have(const char* program) {
    bool ok = false;
    run(fmt::format("command -v {} >/dev/null 2>&1", program), &ok);
    return ok;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An odd last byte is dropped: 5 bytes give 2 samples. A file that cannot be opened reads as
// empty.
std::vector<std::int16_t> read_s16(const std::filesystem::path& path) {
    const auto b = read_bytes(path);
    std::vector<std::int16_t> s(b.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
    return s;
}

void write_s16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> b(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through unsigned keeps the bit pattern: -2 becomes 0xFFFE, stored as FE FF.
        const auto v = static_cast<std::uint16_t>(samples[i]);
        b[2 * i] = static_cast<std::uint8_t>(v);
        b[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    write_bytes(path, b);
}

std::vector<std::int16_t> speak(const std::string& voice, const std::string& text, int words_per_minute) {
    TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    const auto raw = dir.path() / "speech.raw";
    bool ok = false;
    // `&&` keeps sox from running after a failed synthesis, and -D turns dithering off, so no
    // random noise is added.
    run(fmt::format("espeak-ng -v {} -s {} -w '{}' '{}' && sox -D '{}' -t s16 -r 16000 -c 1 '{}'", voice,
                    words_per_minute, wav.string(), text, wav.string(), raw.string()),
        &ok);
    if (!ok) return {};
    return read_s16(raw);
}

const std::vector<Phrase>& test_phrases() {
    static const std::vector<Phrase> phrases = {
        // The speech detectors (speech_detection_test, silero_test).
        {"ro", "Bună ziua, aș dori o programare pentru mâine dimineață"},
        {"en", "I would like to know when the office opens tomorrow"},
        {"it", "Vorrei parlare con il medico della mia prescrizione"},
        {"es", "Quisiera cambiar la fecha de mi cita del jueves"},
        {"en", "Hello, I would like to book a table for two tonight."},
        // The noise filter (denoise_test) and G.722 (telephony/sip/g722_test).
        {"ro", "Aș dori să vorbesc cu un coleg despre factura mea"},
        {"ro", "Bună ziua, ați sunat la cabinetul nostru. Vă rog să spuneți numele și motivul apelului."},
        // The caller of the real call (tests/real_call) and the speech upload (providers).
        {"ro", "Bună ziua, aș vrea o programare pentru mâine dimineață.", 150},
        {"ro", "Bună ziua, aș vrea o programare."},
    };
    return phrases;
}

std::vector<std::int16_t> sox_noise(const std::string& kind, double seconds, double gain) {
    TempDir dir;
    const auto raw = dir.path() / "noise.raw";
    bool ok = false;
    run(fmt::format("sox -D -n -t s16 -r 16000 -c 1 '{}' synth {} {} vol {}", raw.string(), seconds, kind, gain), &ok);
    if (!ok) return {};
    return read_s16(raw);
}

// Amplitude is a fraction of full scale and must stay within 1 to fit 16 bits; 0.5 peaks near
// 16384. The first sample is 0.
std::vector<std::int16_t> sine(double freq_hz, double amplitude, std::uint32_t rate_hz, std::size_t n) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 *
                                                     std::sin(2 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate_hz)));
    return s;
}

// Decibels relative to full scale: a constant 16384 gives 0.5, about -6 dB.
double rms_db(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    to = std::min(to, s.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(to - from, 1))) / 32768.0;
    // Silence or an empty range would give log10(0), minus infinity, so -180 is the floor.
    return rms <= 1e-9 ? -180.0 : 20 * std::log10(rms);
}

}  // namespace vortell::engine::audio::test
