#include "engine/store/unsaved_ends.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/regular_file.h"
#include "db/reserve.h"
#include "engine/common/log_impl.h"
#include "models/call_enums.h"
#include "models/call_measurements.h"

namespace vortell::engine::store {

namespace {

// The stored form of one end (the call store's `CallFinish` and the call it ends).
struct EndForm {
    std::string id;
    models::CallStatus status = models::CallStatus::error;
    std::int64_t ended_at = 0;
    std::optional<double> cost_usd;
    std::optional<std::string> error;
    std::optional<models::CallLatency> latency;
    std::optional<std::string> recording_path;
    std::optional<models::CallEndReason> end_reason;
    bool whole = true;
    std::uint32_t turns_lost = 0;
};

constexpr auto json_record(const EndForm*) {
    return json::record<EndForm>(
        "UnsavedEnd", json::req("id", &EndForm::id), json::req("status", &EndForm::status),
        json::req("ended_at", &EndForm::ended_at), json::opt("cost_usd", &EndForm::cost_usd),
        json::opt("error", &EndForm::error), json::opt("latency", &EndForm::latency),
        json::opt("recording_path", &EndForm::recording_path), json::opt("end_reason", &EndForm::end_reason),
        json::def("whole", &EndForm::whole), json::def("turns_lost", &EndForm::turns_lost));
}

struct WaitingForm {
    std::string id;
    std::uint32_t turns = 0;
};

constexpr auto json_record(const WaitingForm*) {
    return json::record<WaitingForm>("UnsavedTurns", json::req("id", &WaitingForm::id),
                                     json::req("turns", &WaitingForm::turns));
}

struct FileForm {
    std::vector<EndForm> ends;
    std::vector<WaitingForm> waiting;
};

constexpr auto json_record(const FileForm*) {
    return json::record<FileForm>("UnsavedEnds", json::def("ends", &FileForm::ends),
                                  json::def("waiting", &FileForm::waiting));
}

EndForm form_of(const UnsavedEnd& end) {
    const auto& f = end.finish;
    return EndForm{end.call_id, f.status, f.ended_at, f.cost_usd, f.error, f.latency, f.recording_path,
                   f.end_reason, end.whole, end.turns_lost};
}

UnsavedEnd end_of(EndForm form) {
    UnsavedEnd end;
    end.call_id = std::move(form.id);
    end.finish.status = form.status;
    end.finish.ended_at = form.ended_at;
    end.finish.cost_usd = form.cost_usd;
    end.finish.error = std::move(form.error);
    end.finish.latency = std::move(form.latency);
    end.finish.recording_path = std::move(form.recording_path);
    end.finish.end_reason = std::move(form.end_reason);
    end.whole = form.whole;
    end.turns_lost = form.turns_lost;
    // A count of lines implies the call lacked more than its end, whatever the file said.
    if (end.turns_lost > 0) end.whole = false;
    return end;
}

// Texts of a call (a provider's error, a caller's words in an end reason) may hold bytes that are
// not UTF-8: they are written as U+FFFD rather than failing the file.
std::string dump(const json::Ordered& value) { return value.dump(-1, ' ', false, json::Ordered::error_handler_t::replace); }

// An end this long is kept without its latency figures (their switches carry provider names and
// causes): the end itself is what the next start needs.
constexpr std::size_t kLongEnd = 4096;

std::string end_text(const UnsavedEnd& end) {
    EndForm form = form_of(end);
    std::string text = dump(json::to_ordered(form));
    if (text.size() > kLongEnd && form.latency) {
        form.latency.reset();
        text = dump(json::to_ordered(form));
    }
    return text;
}

bool write_all(int fd, const char* data, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

std::string waiting_text(const UnsavedTurns& w) {
    return dump(json::to_ordered(WaitingForm{w.call_id, w.turns}));
}

constexpr std::string_view kHead = "{\"ends\":[";
constexpr std::string_view kMiddle = "],\"waiting\":[";
constexpr std::string_view kTail = "]}";

// The file's object with as many ends, then waiting entries, as fit in `limit` bytes; `n_ends`
// the ends it holds.
std::string file_text(std::span<const UnsavedEnd> ends, std::span<const UnsavedTurns> waiting, std::size_t limit,
                      std::size_t& n_ends) {
    const std::size_t frame = kHead.size() + kMiddle.size() + kTail.size();
    std::string body;
    n_ends = 0;
    for (const auto& end : ends) {
        const std::string one = end_text(end);
        if (frame + body.size() + 1 + one.size() > limit) break;
        if (n_ends > 0) body += ',';
        body += one;
        ++n_ends;
    }
    std::string rest;
    for (const auto& w : waiting) {
        const std::string one = waiting_text(w);
        if (frame + body.size() + rest.size() + 1 + one.size() > limit) break;
        if (!rest.empty()) rest += ',';
        rest += one;
    }
    std::string text(kHead);
    text += body;
    text += kMiddle;
    text += rest;
    text += kTail;
    return text;
}

}  // namespace

std::string ends_text(std::span<const UnsavedEnd> ends, std::span<const UnsavedTurns> waiting) {
    std::size_t n = 0;
    return file_text(ends, waiting, std::string::npos / 2, n);
}

Unsaved unsaved_of(std::string_view text) {
    // What follows the object is the file's padding.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0' || text.back() == '\n')) text.remove_suffix(1);
    Unsaved out;
    if (text.empty()) return out;
    auto read = json::from_text<FileForm>(text);
    if (!read) {
        logger().warn("motor: sfârșiturile nesalvate ale apelurilor nu s-au putut citi: {}", read.error().message);
        return out;
    }
    for (auto& form : read->ends) out.ends.push_back(end_of(std::move(form)));
    for (auto& form : read->waiting) {
        if (form.turns > 0) out.waiting.push_back(UnsavedTurns{std::move(form.id), form.turns});
    }
    return out;
}

UnsavedEnds::UnsavedEnds(UnsavedEnds&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      file_bytes_(o.file_bytes_),
      used_bytes_(o.used_bytes_),
      carried_(std::move(o.carried_)),
      previous_(std::move(o.previous_)) {}

UnsavedEnds& UnsavedEnds::operator=(UnsavedEnds&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        file_bytes_ = o.file_bytes_;
        used_bytes_ = o.used_bytes_;
        carried_ = std::move(o.carried_);
        previous_ = std::move(o.previous_);
    }
    return *this;
}

UnsavedEnds::~UnsavedEnds() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The text at the start of the file at `path`, at most `limit` bytes, to its first NUL; empty when
// there is none or it is not a regular file. Read without following a link and without waiting.
std::string read_text(const std::filesystem::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t r = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        text.resize(got);
    }
    ::close(fd);
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

std::size_t content_bytes(const std::string& text) {
    std::size_t content = text.size();
    while (content > 0 && (text[content - 1] == ' ' || text[content - 1] == '\n')) --content;
    return content;
}

}  // namespace

UnsavedEnds UnsavedEnds::open(const std::filesystem::path& path, std::size_t file_bytes) {
    UnsavedEnds out;
    out.path_ = path;
    out.file_bytes_ = file_bytes;
    // What an earlier run left, read whatever the file can be made into now.
    std::string text = read_text(path, file_bytes);
    out.previous_ = unsaved_of(text);
    text.resize(content_bytes(text));
    out.used_bytes_ = text.size();
    // A file made anew carries over what this one held of an earlier run, never bytes it does not
    // read as its own (a file of someone else's under its name).
    if (!out.previous_.ends.empty() || !out.previous_.waiting.empty()) out.carried_ = std::move(text);
    if (const auto why = out.make_usable()) {
        logger().warn("motor: fișierul sfârșiturilor nesalvate {} nu poate fi folosit ({}); până poate fi, la o oprire "
                      "cu discul plin sfârșitul apelurilor nesalvate se pierde",
                      path.string(), *why);
    }
    return out;
}

bool UnsavedEnds::try_again() {
    if (fd_ >= 0) return true;
    if (path_.empty()) return false;
    return !make_usable();
}

std::optional<std::string> UnsavedEnds::make_usable() {
    auto own = regular_file::open_own(path_, O_RDWR);
    if (own) {
        // Every byte past the content written out, so later rewrites need no room the disk lacks.
        const int fd = own->release();
        const std::size_t size = own->size_bytes();
        // A file short of its size grows as a new one is made: where the disk still has as much
        // room again once it has.
        if (size < file_bytes_) {
            const auto room = db::free_room(path_.parent_path());
            if (!room || *room < (file_bytes_ - size) + file_bytes_) {
                ::close(fd);
                return std::string("discul datelor nu are loc pentru el");
            }
        }
        const std::size_t content = std::min(used_bytes_, file_bytes_);
        const std::string blanks(file_bytes_ - content, ' ');
        if (!write_all(fd, blanks.data(), blanks.size(), static_cast<off_t>(content)) || ::fdatasync(fd) != 0) {
            const int err = errno;
            // What it grew by goes back; what it held stays for the next try.
            if (size < file_bytes_) (void)::ftruncate(fd, static_cast<off_t>(size));
            ::close(fd);
            return std::string("rezervarea locului: ") + std::strerror(err);
        }
        fd_ = fd;
        carried_.clear();
        return std::nullopt;
    }
    if (own.error() == regular_file::Own::foreign) return std::string("în locul lui e altceva decât un fișier al lui");
    // Nothing of its own there (nothing, or a file with a second name): made anew, whole, where
    // the disk has room for it twice over, with the text the name held.
    if (const auto room = db::free_room(path_.parent_path()); !room || *room < 2 * file_bytes_) {
        return std::string("discul datelor nu are loc pentru el");
    }
    auto part = regular_file::Replacement::begin(path_, 0600);
    if (!part) return std::string("nu poate fi făcut: ") + std::strerror(part.error().err != 0 ? part.error().err : EINVAL);
    std::string bytes = carried_.substr(0, std::min(carried_.size(), file_bytes_));
    bytes.resize(file_bytes_, ' ');
    if (!write_all(part->fd(), bytes.data(), bytes.size(), 0)) return std::string("nu poate fi făcut: ") + std::strerror(errno);
    if (auto done = part->commit(); !done) {
        return std::string("nu poate fi făcut: ") + std::strerror(done.error().err != 0 ? done.error().err : EINVAL);
    }
    used_bytes_ = std::min(carried_.size(), file_bytes_);
    // The file renamed into place, opened again by its name as one of its own.
    auto made = regular_file::open_own(path_, O_RDWR);
    if (!made) return std::string("a fost înlocuit între timp");
    fd_ = made->release();
    carried_.clear();
    return std::nullopt;
}

Result<std::size_t> UnsavedEnds::write(std::span<const UnsavedEnd> ends, std::span<const UnsavedTurns> waiting) {
    if (fd_ < 0) return 0;
    // A second name given to the file meanwhile: it is never written through; a file of its own
    // is made in its place (blank: it is rewritten whole now).
    struct stat st{};
    if (::fstat(fd_, &st) == 0 && st.st_nlink > 1) {
        ::close(std::exchange(fd_, -1));
        used_bytes_ = 0;
        carried_.clear();
        if (const auto why = make_usable()) {
            return fail(AppError::io(fmt::format("{} has another name, and a file of its own {}", path_.string(), *why)));
        }
    }
    std::size_t kept = 0;
    std::string text = file_text(ends, waiting, file_bytes_, kept);
    const std::size_t content = text.size();
    // The rest of what the last rewrite held is blanked.
    if (used_bytes_ > content) text.append(used_bytes_ - content, ' ');
    if (!write_all(fd_, text.data(), text.size(), 0) || ::fdatasync(fd_) != 0) {
        return fail(AppError::io(std::strerror(errno)));
    }
    used_bytes_ = content;
    return kept;
}

}  // namespace vortell::engine::store
