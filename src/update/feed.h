// The release feed and the package download.
//
// The feed is one JSON document at the configured https address:
//
//   {"version": "1.4.0", "notes": "Markdown", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../vortell-1.4.0.tar.gz",
//                                   "signature": "<Base64 of the .minisig text>"}}}
//
// The platform's own key is looked up first, then the fallback "linux". Only a version that is
// newer than the running one by semantic order counts as a release; the package address must be
// https. The package is held in memory as it arrives (at most `max_package_bytes`) and checked
// against the signature (minisign.h) before the download counts as done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/http.h"
#include "update/failure.h"
#include "update/minisign.h"
#include "update/version.h"

namespace vortell::update {

// The key of this build's platform in the feed ("linux-x86_64", "linux-aarch64").
std::string_view platform_key();

struct Release {
    std::string version;  // as the feed writes it
    Version parsed;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;  // Base64 of the .minisig text
};

// The release of a feed document newer than `current`; none when it is not newer. Failures:
// `release` (not JSON, no readable version), `no_package` (no entry for this platform, or one
// without an https address or a signature).
Outcome<std::optional<Release>> parse_feed(std::string_view body, const Version& current);

struct FeedOptions {
    // Each request as a whole.
    std::chrono::milliseconds request_timeout{45'000};
    std::uint64_t max_feed_bytes = 1 << 20;
    std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
};

// Fetches and reads the feed. Failures: `http` (transport, unsuccessful status), then those of
// `parse_feed`.
boost::asio::awaitable<Outcome<std::optional<Release>>> fetch_release(const platform::http::Client& client,
                                                                      std::string feed_url, Version current,
                                                                      FeedOptions options = {});

// Called with the bytes received so far and the total the server stated.
using ChunkFn = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Downloads the release's package and checks it against its signature and version. Failures:
// `http` (transport, status, a body cut short: fewer bytes than announced), `signature`, `other`
// (larger than allowed).
boost::asio::awaitable<Outcome<std::string>> download_package(const platform::http::Client& client,
                                                              const Release& release, const PublicKey& key,
                                                              ChunkFn on_chunk, FeedOptions options = {});

}  // namespace vortell::update
