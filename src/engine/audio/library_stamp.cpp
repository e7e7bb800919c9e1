#include "engine/audio/library_stamp.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>

#include "core/regular_file.h"

namespace vortell::engine::audio {

namespace {

constexpr std::size_t kMaxHeaders = 64;               // program headers read
constexpr std::uint64_t kMaxDynamicBytes = 64 * 1024;  // of the dynamic section
constexpr std::uint64_t kMaxStringBytes = 1 << 20;     // of its string table
constexpr std::size_t kMaxNeeded = 64;
constexpr std::size_t kMaxSearchDirs = 16;

// `n` bytes at `offset`, all of them, or false.
bool read_exactly(int fd, std::uint64_t offset, void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// [offset, offset + n) lies inside a file of `size` bytes (no overflow).
bool inside(std::uint64_t offset, std::uint64_t n, std::uint64_t size) { return offset <= size && n <= size - offset; }

// The string at `at` of the table, NUL-terminated inside it; none otherwise.
std::optional<std::string> string_at(const std::string& table, std::uint64_t at) {
    if (at >= table.size()) return std::nullopt;
    const auto end = table.find('\0', static_cast<std::size_t>(at));
    if (end == std::string::npos) return std::nullopt;
    return table.substr(static_cast<std::size_t>(at), end - static_cast<std::size_t>(at));
}

// The folders of a search path, "$ORIGIN" (or "${ORIGIN}") as `origin`; entries that name no
// fixed folder are left out.
std::vector<std::filesystem::path> search_dirs(const std::string& list, const std::filesystem::path& origin) {
    std::vector<std::filesystem::path> dirs;
    std::string_view rest(list);
    while (!rest.empty() && dirs.size() < kMaxSearchDirs) {
        const auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        std::filesystem::path dir;
        for (std::string_view token : {std::string_view("$ORIGIN"), std::string_view("${ORIGIN}")}) {
            if (entry.starts_with(token) && (entry.size() == token.size() || entry[token.size()] == '/')) {
                dir = origin / std::filesystem::path(entry.substr(token.size())).relative_path();
                entry = {};
                break;
            }
        }
        if (!entry.empty()) {
            if (entry.front() != '/' || entry.find('$') != std::string_view::npos) continue;
            dir = std::filesystem::path(entry);
        }
        if (!dir.empty()) dirs.push_back(dir.lexically_normal());
    }
    return dirs;
}

}  // namespace

std::optional<DynamicNames> read_dynamic_names(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    Elf64_Ehdr eh{};
    if (!read_exactly(fd, 0, &eh, sizeof eh)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
        eh.e_phnum > kMaxHeaders || !inside(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr), size))
        return std::nullopt;
    std::vector<Elf64_Phdr> headers(eh.e_phnum);
    if (!read_exactly(fd, eh.e_phoff, headers.data(), headers.size() * sizeof(Elf64_Phdr))) return std::nullopt;

    const Elf64_Phdr* dynamic = nullptr;
    for (const auto& h : headers)
        if (h.p_type == PT_DYNAMIC) dynamic = &h;
    if (dynamic == nullptr || dynamic->p_filesz > kMaxDynamicBytes || !inside(dynamic->p_offset, dynamic->p_filesz, size))
        return std::nullopt;
    std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
    if (!read_exactly(fd, dynamic->p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) return std::nullopt;

    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> rpath, runpath, table_at, table_bytes;
    for (const auto& e : entries) {
        if (e.d_tag == DT_NULL) break;
        switch (e.d_tag) {
            case DT_NEEDED:
                if (needed.size() < kMaxNeeded) needed.push_back(e.d_un.d_val);
                break;
            case DT_RPATH: rpath = e.d_un.d_val; break;
            case DT_RUNPATH: runpath = e.d_un.d_val; break;
            case DT_STRTAB: table_at = e.d_un.d_ptr; break;
            case DT_STRSZ: table_bytes = e.d_un.d_val; break;
            default: break;
        }
    }
    if (!table_at || !table_bytes || *table_bytes > kMaxStringBytes) return std::nullopt;
    // The table is named by its address once loaded: the loadable segment that holds it says where
    // it lies in the file.
    std::optional<std::uint64_t> table_offset;
    for (const auto& h : headers) {
        if (h.p_type != PT_LOAD || *table_at < h.p_vaddr) continue;
        const std::uint64_t into = *table_at - h.p_vaddr;
        if (inside(into, *table_bytes, h.p_filesz)) table_offset = h.p_offset + into;
    }
    if (!table_offset || !inside(*table_offset, *table_bytes, size)) return std::nullopt;
    std::string table(static_cast<std::size_t>(*table_bytes), '\0');
    if (!read_exactly(fd, *table_offset, table.data(), table.size())) return std::nullopt;

    DynamicNames names;
    for (std::uint64_t at : needed)
        if (auto name = string_at(table, at)) names.needed.push_back(std::move(*name));
    if (rpath) names.rpath = string_at(table, *rpath);
    if (runpath) names.runpath = string_at(table, *runpath);
    return names;
}

LibraryStamp stamp_library(const std::filesystem::path& path) {
    LibraryStamp out;
    out.places.push_back({path, stamp_of(path)});
    if (!out.places.front().stamp.present) return out;

    struct Pending {
        std::filesystem::path path;
        std::vector<std::filesystem::path> inherited;  // the RPATH folders of the libraries that brought it in
    };
    std::deque<Pending> pending{{path, {}}};
    // Every place looked at, and whether something was there.
    std::map<std::filesystem::path, bool> looked{{path.lexically_normal(), true}};
    std::size_t read = 0;
    while (!pending.empty() && read < LibraryStamp::kMaxLibrariesRead) {
        const Pending lib = std::move(pending.front());
        pending.pop_front();
        auto opened = regular_file::open_read(lib.path);
        if (!opened) continue;
        const auto names = read_dynamic_names(opened->fd());
        ++read;
        if (!names) continue;
        const auto origin = lib.path.parent_path();
        // DT_RUNPATH, when there is one, is the only path the library's own needs are looked for in
        // and is not passed on; DT_RPATH is searched before those of the libraries that brought it in
        // and passed on to what it brings in.
        std::vector<std::filesystem::path> dirs;
        std::vector<std::filesystem::path> passed_on;
        if (names->runpath) {
            dirs = search_dirs(*names->runpath, origin);
        } else {
            if (names->rpath) passed_on = search_dirs(*names->rpath, origin);
            passed_on.insert(passed_on.end(), lib.inherited.begin(), lib.inherited.end());
            dirs = passed_on;
        }
        for (const auto& name : names->needed) {
            if (name.empty() || name.find('/') != std::string::npos) continue;
            for (const auto& dir : dirs) {
                const auto place = (dir / name).lexically_normal();
                // The loader takes the first it finds; later folders are not looked at.
                if (auto seen = looked.find(place); seen != looked.end()) {
                    if (seen->second) break;
                    continue;
                }
                if (out.places.size() >= LibraryStamp::kMaxPlaces) return out;
                const FileStamp stamp = stamp_of(place);
                looked.emplace(place, stamp.present);
                out.places.push_back({place, stamp});
                if (stamp.present) {
                    pending.push_back({place, passed_on});
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace vortell::engine::audio
