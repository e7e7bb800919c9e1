// Helpers of the audio tests: real peers (sox, espeak-ng) run as child processes, raw 16-bit
// files, and simple signals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include "temp_dir.h"

namespace vortell::engine::audio::test {

// A fresh folder under the system's temporary folder, removed with the object.
using TempDir = vortell::test::TempDir;

// Runs a shell command; its standard output, or an empty optional-like flag through `ok`.
std::string run(const std::string& command, bool* ok = nullptr);
bool have(const char* program);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::int16_t> read_s16(const std::filesystem::path& path);
void write_s16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

// espeak-ng speaking `text` in `voice` (at `words_per_minute`), converted by sox to 16 kHz mono
// 16-bit.
std::vector<std::int16_t> speak(const std::string& voice, const std::string& text, int words_per_minute = 175);

// Every phrase the project's tests have espeak-ng say for the speech detectors, the codecs, the
// noise filter and the real call, in the voice and pace each uses.
struct Phrase {
    const char* voice;
    const char* text;
    int words_per_minute = 175;
};
const std::vector<Phrase>& test_phrases();
// sox noise ("whitenoise", "pinknoise", "brownnoise") of `seconds` at 16 kHz, scaled by `gain`.
std::vector<std::int16_t> sox_noise(const std::string& kind, double seconds, double gain);

std::vector<std::int16_t> sine(double freq_hz, double amplitude, std::uint32_t rate_hz, std::size_t n);
double rms_db(const std::vector<std::int16_t>& s, std::size_t from = 0, std::size_t to = SIZE_MAX);

}  // namespace vortell::engine::audio::test
