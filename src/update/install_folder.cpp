/*
 * Installs an update as a folder named after its version and points the "current" link at it.
 * install_package unpacks into a hidden staging folder, checks that the program is there, renames
 * the folder into place and swaps the link last, so a failure on the way leaves the link as it
 * was. remove_old_versions relies on that link to know which version to spare, and runs tells
 * whether an executable lives in one of the version folders. Staging happens under the install
 * root, which lets the final moves be plain renames.
 */
#include "update/install_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vortell::update {
namespace {

namespace fs = std::filesystem;

// These deleters free the libarchive handles on every early return of unpack; readers and writers
// have different free functions.
struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path relative to the archive's root, or none when it must be refused.
std::optional<std::string> safe_relative(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    // An empty result stands for the root itself, which unpack skips, while none means refusal.
    // "./lib/a" has become "lib/a" by now.
    if (name.empty() || name == ".") return std::string();
    if (name.starts_with('/')) return std::nullopt;
    const fs::path p{std::string(name)};
    // Compares whole components: "a..b" is accepted, "a/../b" is refused even though it would
    // resolve inside.
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    return std::string(name);
}

// Stricter than staying inside needs: "../lib/a" is refused wherever the link sits, so no
// resolving is required.
bool safe_link_target(std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    for (const auto& part : fs::path{std::string(target)})
        if (part == "..") return false;
    return true;
}

// The version becomes a folder name, so a slash must not pass. "current" is taken by the link, and
// a leading dot marks the temporary folders that remove_old_versions skips. "1.4.0-rc.1" passes.
bool version_name_ok(std::string_view v) {
    if (v.empty() || v == "current" || v.starts_with('.')) return false;
    for (char c : v) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

AppError corrupt(std::string_view why) { return AppError::make(ErrorCode::corrupt_file, std::string(why)); }

// Writes entries as it reads them, so a failure midway leaves earlier files in `into`; the caller
// removes them.
Result<void> unpack(std::string_view package, const fs::path& into, const RoomForFile& room_for_file) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
        return fail(corrupt(std::string("kitul nu este un tar.gz: ") + archive_error_string(in.get())));
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    // Entries are checked below (relative, no "..", links that stay inside) and written under the
    // absolute staging path, so libarchive's own path checks, which would also refuse a data
    // folder reached through a symbolic link, are not asked for.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Anything but ARCHIVE_OK stops the install, including libarchive's warnings.
        if (r != ARCHIVE_OK) return fail(corrupt(std::string("kit deteriorat: ") + archive_error_string(in.get())));
        const char* raw_name = archive_entry_pathname(entry);
        const auto rel = safe_relative(raw_name ? raw_name : "");
        if (!rel) return fail(corrupt(std::string("intrare refuzată în kit: ") + (raw_name ? raw_name : "")));
        if (rel->empty()) continue;  // the root folder itself
        const auto type = archive_entry_filetype(entry);
        // Tested apart from the type, since a hard link can be reported as a regular file.
        if (archive_entry_hardlink(entry) != nullptr)
            return fail(corrupt("kitul conține o legătură fixă: " + *rel));
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!safe_link_target(target ? target : "")) return fail(corrupt("legătură simbolică refuzată: " + *rel));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail(corrupt("tip de fișier refuzat în kit: " + *rel));
        }
        // Each file in turn keeps the room the disk must keep, those before it taken already.
        if (type == AE_IFREG && room_for_file) {
            // An unset or negative size is passed on as 0.
            const auto bytes = archive_entry_size_is_set(entry) ? std::max<la_int64_t>(0, archive_entry_size(entry)) : 0;
            VT_CHECK(room_for_file(into, static_cast<std::uint64_t>(bytes)));
        }
        archive_entry_set_pathname(entry, (into / *rel).c_str());
        // Drops the set-id and sticky bits and write access for group and others: 04777 becomes
        // 0755, 0664 becomes 0644. The owner's execute bit survives, which install_package checks
        // later.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return fail(AppError::io(std::string("nu am putut despacheta ") + *rel + ": " + archive_error_string(out.get())));
        if (type == AE_IFREG) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                const int rb = archive_read_data_block(in.get(), &buf, &size, &offset);
                if (rb == ARCHIVE_EOF) break;
                if (rb != ARCHIVE_OK) return fail(corrupt(std::string("kit deteriorat: ") + archive_error_string(in.get())));
                // The offset is passed on because blocks of a sparse file need not be adjacent.
                if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
                    return fail(AppError::io(std::string("scriere eșuată: ") + archive_error_string(out.get())));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail(AppError::io(std::string("scriere eșuată: ") + archive_error_string(out.get())));
    }
    // Closed explicitly so that late errors are seen; the deleter ignores the result of its free
    // call.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return fail(AppError::io(std::string("scriere eșuată: ") + archive_error_string(out.get())));
    return {};
}

// Must be called before anything else can change errno, which is why callers save the text before
// cleaning up.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

// Both paths are resolved first, so a start through current/vortell is seen as 1.4.0/vortell: two
// parts, true. A file directly in the root has one part and gives false.
bool InstallFolder::runs(const fs::path& exe) const {
    std::error_code ec;
    const auto real_root = fs::canonical(root, ec);
    if (ec) return false;
    const auto real_exe = fs::weakly_canonical(exe, ec);
    if (ec) return false;
    const auto rel = real_exe.lexically_relative(real_root);
    if (rel.empty() || rel.begin()->string() == ".." || rel.begin()->string() == "current") return false;
    return std::distance(rel.begin(), rel.end()) >= 2;  // <version>/<program...>
}

Result<fs::path> install_package(const InstallFolder& folder, std::string_view version, std::string_view package,
                                 const RoomForFile& room_for_file) {
    if (!version_name_ok(version)) return fail(corrupt("versiune nepotrivită pentru un nume de dosar"));
    std::error_code ec;
    fs::create_directories(folder.root, ec);
    if (ec) return fail(AppError::io("nu am putut crea " + folder.root.string() + ": " + ec.message()));
    ::chmod(folder.root.c_str(), 0700);

    // Placed in the root because rename cannot cross file systems. mkdtemp replaces the X's in
    // this buffer, which then holds the real name.
    std::string tmpl = (folder.root / (".unpack-" + std::string(version) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(AppError::io("mkdtemp: " + errno_text()));
    const fs::path staging = tmpl;
    auto cleanup = [&] { fs::remove_all(staging, ec); };

    if (auto r = unpack(package, staging, room_for_file); !r) {
        cleanup();
        return fail(r.error());
    }
    const auto program = staging / std::string(kProgramName);
    struct stat st{};
    // lstat does not follow links, so a symbolic link under the program's name is refused.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        cleanup();
        return fail(corrupt("kitul nu conține programul vortell"));
    }
    ::chmod(staging.c_str(), 0755);

    const fs::path target = folder.root / std::string(version);
    // rename cannot replace a folder that has contents. The error code is not read here, because a
    // leftover folder makes the rename below fail.
    fs::remove_all(target, ec);  // a folder of an earlier, unfinished install of this version
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        const auto why = errno_text();
        cleanup();
        return fail(AppError::io("nu am putut muta versiunea la locul ei: " + why));
    }

    // The swap: a fresh link under a private name, renamed over "current" in one step.
    std::string link_tmpl = (folder.root / ".current-XXXXXX").string();
    // symlink cannot replace an existing name, so the link is made in a new folder of its own. If
    // a step from here on fails, the new version's folder stays while "current" keeps its old
    // target.
    if (::mkdtemp(link_tmpl.data()) == nullptr) return fail(AppError::io("mkdtemp: " + errno_text()));
    const fs::path link_dir = link_tmpl;
    const fs::path link = link_dir / "current";
    if (::symlink(std::string(version).c_str(), link.c_str()) != 0) {
        const auto why = errno_text();
        fs::remove_all(link_dir, ec);
        return fail(AppError::io("nu am putut crea legătura: " + why));
    }
    // The link points relative to the install folder; renamed into it, it resolves there.
    if (::rename(link.c_str(), folder.current().c_str()) != 0) {
        const auto why = errno_text();
        fs::remove_all(link_dir, ec);
        return fail(AppError::io("nu am putut schimba versiunea curentă: " + why));
    }
    fs::remove_all(link_dir, ec);
    return target;
}

void remove_old_versions(const InstallFolder& folder, const fs::path& keep) {
    std::error_code ec;
    const auto current = fs::canonical(folder.current(), ec);
    // Without a resolvable "current" the version in use is unknown, so nothing is deleted.
    if (ec) return;
    const auto kept = fs::weakly_canonical(keep, ec);
    for (const auto& e : fs::directory_iterator(folder.root, ec)) {
        // is_directory follows links, so the link test is needed to keep "current" itself out.
        if (e.is_symlink() || !e.is_directory()) continue;
        const auto p = fs::canonical(e.path(), ec);
        if (ec || p == current || p == kept) continue;
        // Spares the temporary folders, which may belong to an install still under way.
        if (e.path().filename().string().starts_with(".")) continue;
        // A separate code keeps a failed removal out of ec; the loop goes on to the next folder.
        std::error_code rm;
        fs::remove_all(e.path(), rm);
    }
}

}  // namespace vortell::update
