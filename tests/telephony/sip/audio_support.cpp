/*
 * Builds audio for the tests by running external tools through a shell and collecting their output
 * as bytes or 16-bit samples. Speech and conversions both go through one command runner, which
 * turns a failed command into a test failure and an empty result. The pseudo-random samples need
 * no tool.
 */
#include "telephony/sip/audio_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>

#include <stdlib.h>

namespace vortell::telephony::sip::testing {

std::string run_capture(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return {};
    }
    std::string out;
    std::array<char, 65536> buf;
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // pclose waits for the shell and returns a wait status, not the plain exit code: exit 1 prints
    // as 256 on Linux.
    const int status = ::pclose(p);
    if (status != 0) {
        ADD_FAILURE() << "command failed (" << status << "; scripts/bootstrap installs its tools): "
                      << command;
        return {};
    }
    return out;
}

std::vector<std::int16_t> speech(int rate_hz) {
    const std::string text =
        "Bună ziua, ați sunat la cabinetul nostru. Vă rog să spuneți numele și motivul apelului.";
    const std::string bytes = run_capture(
        "espeak-ng -v ro --stdout '" + text + "' | sox -q -t wav - -t raw -e signed-integer -b 16 "
        "-c 1 -L -r " + std::to_string(rate_hz) + " - 2>/dev/null");
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        // Low byte first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives 65535, which becomes -1.
        // Without the uint8_t casts a negative char would spill sign bits into the high byte.
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return out;
}

std::string sox(const std::string& input, const std::string& in_format, const std::string& out_format) {
    char path[] = "/tmp/vortell-sox-XXXXXX";
    // mkstemp overwrites the X characters in place, so path must be a writable array.
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp";
        return {};
    }
    FILE* f = ::fdopen(fd, "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    // Closing flushes the buffered bytes, which must happen before sox opens the file by name.
    std::fclose(f);
    std::string out = run_capture("sox -D " + in_format + " " + path + " " + out_format + " - 2>&1");
    std::remove(path);
    return out;
}

std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<std::int16_t> out(n);
    for (auto& s : out) s = static_cast<std::int16_t>(dist(gen));
    return out;
}

}  // namespace vortell::telephony::sip::testing
