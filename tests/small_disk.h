// A full disk for a test: a file system of its own, `bytes` large (a tmpfs), mounted over a
// folder, so that writes into it meet the real "No space left on device" while the rest of the
// machine (the test's database, its other folders) has room. Mounting needs root; where the
// system refuses it, `mounted()` is false and the test skips with `why`. The file system goes,
// with what was written into it, when the object does (detached at once even when something in
// it is still open). `fill` makes it full.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace vortell::test {

class SmallDisk {
public:
    SmallDisk(std::filesystem::path dir, std::size_t bytes) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::string("mounting a small file system was refused: ") + std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Writes a file into the disk until it has no room left, the way a full disk is met; removing
    // the file gives the room back. Its path.
    std::filesystem::path fill() const {
        const auto path = dir_ / "filler";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return path;
        const std::string zeros(1 << 20, '\0');
        for (std::size_t size : {zeros.size(), std::size_t{4096}, std::size_t{1}}) {
            while (::write(fd, zeros.data(), size) > 0) {
            }
        }
        ::close(fd);
        return path;
    }
    const std::string& why() const { return why_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace vortell::test
