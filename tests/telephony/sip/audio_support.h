// Audio for the SIP media tests from real tools: speech from espeak-ng, conversions by sox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vortell::telephony::sip::testing {

// Runs a shell command and returns its standard output; fails the test (and returns empty) when
// it cannot run or exits with an error.
std::string run_capture(const std::string& command);

// A few seconds of synthetic speech as 16-bit mono samples at `rate_hz` (espeak-ng resampled by
// sox). Empty, with a test failure, when either tool is missing.
std::vector<std::int16_t> speech(int rate_hz);

// Runs `sox -D {in_format} <file> {out_format} -` over `input` (written to a temporary file) and
// returns what sox wrote.
std::string sox(const std::string& input, const std::string& in_format, const std::string& out_format);

// Deterministic pseudo-random full-range samples.
std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed);

}  // namespace vortell::telephony::sip::testing
