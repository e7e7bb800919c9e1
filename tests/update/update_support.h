// What the update tests share: a minisign key pair made at test time with Debian's minisign (an
// implementation independent of ours), packages built with tar and signed with it, and the fake
// release feed over https on 127.0.0.1 (tests/peers/release_feed.py) behind a throw-away CA.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace vortell::update::testing {

using TempDir = vortell::test::TempDir;

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Runs a shell command; throws when it fails.
void sh(const std::string& command);
// Polls `done` every 5 ms for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A minisign key pair (unencrypted secret key), made by `minisign -G`.
class KeyPair {
public:
    KeyPair();
    std::string public_text() const;      // the .pub file
    std::string packaged_pubkey() const;  // Base64 of it, as the packaged configuration holds it
    // Signs `file` with `trusted_comment`; the .minisig text. `legacy`: the non-pre-hashed form.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const;

private:
    TempDir dir_{"minisign"};
};
// One pair per test program (making keys is slow under the sanitizers' fork).
const KeyPair& keys();

// A .tar.gz of an application folder holding an executable "vortell" that prints `version`.
std::string make_package(std::string_view version);

// The fake feed: `publish` writes the feed document and the package it names.
class Feed {
public:
    Feed();
    ~Feed();
    std::string feed_url() const;  // https://127.0.0.1:<port>/feed.json
    // A release `version` whose package is `package` signed with `trusted_comment`, fetched with
    // `mode` (full, cut, nolength...). `signed_bytes`: what the signature covers (default: the
    // package itself).
    void publish(std::string_view version, const std::string& package, const std::string& trusted_comment,
                 std::string_view mode = "full", const std::string* signed_bytes = nullptr);
    std::size_t package_requests() const;
    // The CA file the clients must trust.
    std::filesystem::path ca_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vortell::update::testing
