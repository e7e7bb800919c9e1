// What the update tests share: a minisign key pair made at test time with Debian's minisign (an
// implementation independent of ours), releases made by the maker's own scripts/package (its
// archive, signature and feed document, so the package and the updater cannot drift apart), and
// the fake release feed over https on 127.0.0.1 (tests/peers/release_feed.py) behind a
// throw-away CA.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
    std::filesystem::path secret_key() const { return dir_.path() / "key.sec"; }
    std::filesystem::path public_key() const { return dir_.path() / "key.pub"; }

private:
    TempDir dir_{"minisign"};
};
// One pair per test program (making keys is slow under the sanitizers' fork).
const KeyPair& keys();

// A release that scripts/package made, signed with `keys()`, of a stand-in application folder (an
// executable "vortell" that prints `version`, and resources/version.txt holding it).
struct PackagedRelease {
    std::string archive_name;  // vortell-<version>-<platform>.tar.gz
    std::string archive;       // its bytes
    std::string feed;          // the feed document (package address: `package_url` + archive_name)
};
PackagedRelease package_release(std::string_view version, std::string_view feed_url = "https://updates.invalid/feed.json",
                        std::string_view package_url = "https://updates.invalid/");
// The archive alone.
std::string make_package(std::string_view version);

// The fake feed: `publish` writes the feed document and the package it names.
class Feed {
public:
    Feed();
    ~Feed();
    std::string feed_url() const;  // https://127.0.0.1:<port>/feed.json
    // Serves the release that scripts/package makes of `version`, as the feed would after one
    // of these faults.
    struct Publish {
        std::string version;
        std::string mode = "full";  // how the package is sent (full, cut, nolength...)
        // The feed names this version instead (the signature's trusted comment still names `version`).
        std::optional<std::string> claimed_version;
        // Sent in place of the signed archive.
        std::optional<std::string> served_bytes;
    };
    void publish(const Publish& release);
    std::size_t package_requests() const;
    // The CA file the clients must trust.
    std::filesystem::path ca_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vortell::update::testing
