// Local tool servers: a program on this computer started as a child in its own process group,
// spoken to over its standard input and output (one JSON-RPC message per line).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "mcp/client_impl.h"
#include "mcp/log_impl.h"
#include "mcp/naming.h"
#include "platform/process/process.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/timeout.h"

extern char** environ;

namespace vortell::mcp::client {

namespace asio = boost::asio;
namespace process = platform::process;

namespace {

constexpr std::string_view kFallbackPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view kMarker = "__VORTELL__";
constexpr std::size_t kMaxErrorChars = 4096;
// The bytes that hold the last `kMaxErrorChars` characters whatever they are (at most 4 bytes
// each; an ill-formed byte is one character).
constexpr std::size_t kErrorTailBytes = kMaxErrorChars * 4;
// One read of a child's standard error: large, so that a flood costs few wake-ups.
constexpr std::size_t kErrorChunk = 64 * 1024;
// A child may write its standard error as fast as it likes; this side reads at most this much per
// slice (2.5 MiB/s) and then waits for the next slice while the child waits on its full pipe, so
// a flood costs a few reads per slice, not a core of reads and wake-ups.
// The slice is short, so that the last words of a dying child are read well before they are
// quoted.
constexpr std::size_t kErrorBytesPerSlice = 64 * 1024;
constexpr auto kErrorSlice = std::chrono::milliseconds(25);
// How long a killed child may take to be reaped by `close` (the kernel finishing it: milliseconds);
// past it the handle reaps it when it goes.
constexpr auto kReapLimit = std::chrono::seconds(2);
// What an oversized line hands the session: enough of its beginning to read the request it answers.
constexpr std::size_t kOversizedHead = 64 * 1024;

constexpr i18n::Text kNotFoundHere{
    "Comanda „{}” nu a fost găsită pe acest calculator. Instaleaz-o sau introdu calea completă.",
    "The command “{}” wasn't found on this computer. Install it or enter the full path.",
    "Il comando «{}» non è stato trovato su questo computer. Installalo o inserisci il percorso completo.",
    "No se encontró el comando «{}» en este equipo. Instálalo o introduce la ruta completa."};
constexpr i18n::Text kNoFolder{"Dosarul de lucru „{}” nu există.", "The working directory “{}” doesn't exist.",
                               "La cartella di lavoro «{}» non esiste.", "La carpeta de trabajo «{}» no existe."};
constexpr i18n::Text kNotFound{"Comanda „{}” nu a fost găsită.", "The command “{}” wasn't found.",
                               "Il comando «{}» non è stato trovato.", "No se encontró el comando «{}»."};
constexpr i18n::Text kNoExec{"„{}” nu poate fi rulat (fără drept de execuție).",
                             "“{}” can't be run (no execute permission).",
                             "«{}» non può essere eseguito (manca il permesso di esecuzione).",
                             "«{}» no se puede ejecutar (sin permiso de ejecución)."};
constexpr i18n::Text kDidNotStart{"Procesul „{}” nu a pornit: {}", "The process “{}” didn't start: {}",
                                  "Il processo «{}» non si è avviato: {}", "El proceso «{}» no se inició: {}"};
constexpr i18n::Text kNoHandshake{"Procesul „{}” nu a răspuns ca server MCP în {} s.{}",
                                  "The process “{}” didn't respond as an MCP server within {} s.{}",
                                  "Il processo «{}» non ha risposto come server MCP entro {} s.{}",
                                  "El proceso «{}» no respondió como servidor MCP en {} s.{}"};
constexpr i18n::Text kStopped{"Procesul „{}” s-a oprit înainte de conectare.{}",
                              "The process “{}” stopped before connecting.{}",
                              "Il processo «{}» si è fermato prima di connettersi.{}",
                              "El proceso «{}» se detuvo antes de conectarse.{}"};
constexpr i18n::Text kNotMcp{"Procesul „{}” nu vorbește MCP: {}.{}", "The process “{}” doesn't speak MCP: {}.{}",
                             "Il processo «{}» non parla MCP: {}.{}", "El proceso «{}» no habla MCP: {}.{}"};
constexpr i18n::Text kFloodedProcess{"Procesul „{}” a trimis prea multe mesaje și a fost oprit.{}",
                                      "The process “{}” sent too many messages and was stopped.{}",
                                      "Il processo «{}» ha inviato troppi messaggi ed è stato fermato.{}",
                                      "El proceso «{}» envió demasiados mensajes y se detuvo.{}"};
constexpr i18n::Text kOutput{" Ieșirea procesului: {}", " Process output: {}", " Output del processo: {}",
                             " Salida del proceso: {}"};

std::string encode(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) utf8::append(out, c);
    return out;
}

void add_entries(std::vector<std::string>& list, std::string_view path) {
    for (;;) {
        const auto colon = path.find(':');
        const std::string_view piece = path.substr(0, colon);
        if (!piece.empty() && std::find(list.begin(), list.end(), piece) == list.end()) list.emplace_back(piece);
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
}

bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The user's login shell: the account's entry, then $SHELL, then /bin/sh.
std::string account_shell() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) {
        if (regular_file(pw->pw_shell)) return pw->pw_shell;
    }
    if (const char* s = std::getenv("SHELL"); s && *s) return s;
    return "/bin/sh";
}

// Whether the child itself has exited, and the pipes its readers wait on. The pipes alone do not
// tell: a process the child started keeps them open for as long as it lives, wherever it went
// (the child's group is killed when the child is reaped, but a process may have left the group).
// Used on the child's strand only.
struct ChildExit {
    bool exited = false;
    std::vector<std::weak_ptr<asio::posix::stream_descriptor>> pipes;

    // The child has exited: every reader parked on a pipe wakes up.
    void tell() {
        exited = true;
        for (const auto& weak : pipes) {
            if (auto pipe = weak.lock()) {
                boost::system::error_code ignored;
                pipe->cancel(ignored);
            }
        }
    }
};

// Reads one of the child's output pipes to its end or, once the child has exited, to the end of
// what was in the pipe then: whatever the child wrote before it exited is read, what a process it
// left behind writes later is not waited for.
class ChildPipe {
public:
    ChildPipe(asio::posix::stream_descriptor pipe, std::shared_ptr<ChildExit> exit)
        : pipe_(std::make_shared<asio::posix::stream_descriptor>(std::move(pipe))), exit_(std::move(exit)) {
        exit_->pipes.push_back(pipe_);
    }

    // Some bytes into `data`; 0 at the end (or a read error).
    asio::awaitable<std::size_t> read_some(char* data, std::size_t size) {
        for (;;) {
            if (exit_->exited) {
                if (!left_) {
                    int held = 0;
                    left_ = ::ioctl(pipe_->native_handle(), FIONREAD, &held) == 0 && held > 0 ? std::size_t(held) : 0;
                }
                if (*left_ == 0) co_return 0;
                size = std::min(size, *left_);
            }
            auto [ec, n] = co_await pipe_->async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
            // Woken by the child's exit: what it left is read next.
            if (ec == asio::error::operation_aborted && exit_->exited && !left_) continue;
            if (ec) co_return 0;
            if (left_) *left_ -= std::min(*left_, n);
            co_return n;
        }
    }

private:
    std::shared_ptr<asio::posix::stream_descriptor> pipe_;
    std::shared_ptr<ChildExit> exit_;
    std::optional<std::size_t> left_;  // after the exit: the bytes still to read
};

// The child's side of the standard streams: one message per line in, lines out.
class StdioTransport final : public rpc::Transport {
public:
    StdioTransport(process::Child child, std::shared_ptr<ChildExit> exit, asio::any_io_executor ex,
                   const rpc::Limits& limits)
        : child_(std::move(child)),
          in_(child_.take_stdin()),
          out_(child_.take_stdout(), exit),
          exit_(std::move(exit)),
          ex_(std::move(ex)),
          max_line_bytes_(limits.max_message_bytes),
          backlog_(std::make_shared<rpc::Backlog>(limits.max_backlog_bytes)) {}

    // The child's own process is watched beside its output: its exit ends the transport once
    // what it wrote is read, whoever still holds its pipes.
    void start(runtime::Sender<rpc::Incoming> incoming) override {
        asio::co_spawn(ex_, read_messages(std::move(out_), std::move(incoming), backlog_, max_line_bytes_),
                       asio::detached);
        auto [watched, watch_done] = runtime::channel<bool>(ex_);
        watch_done_.emplace(std::move(watch_done));
        asio::co_spawn(ex_, watch_exit(child_.wait(), exit_, std::move(watched)), asio::detached);
    }

    // A write cut off at its deadline (a child that stopped reading) closes the pipe: half a line
    // must never be followed by another message.
    asio::awaitable<std::optional<rpc::Failure>> send(std::string message, std::optional<std::int64_t>,
                                                      std::chrono::steady_clock::time_point) override {
        message += '\n';
        auto held = co_await writing_.lock();
        if (!held || !in_.is_open()) {
            co_return rpc::Failure{rpc::Failure::Kind::closed, "transport closed", 0, false, false, {}};
        }
        auto [ec, n] = co_await asio::async_write(in_, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            boost::system::error_code ignored;
            in_.close(ignored);
            co_return rpc::Failure{rpc::Failure::Kind::closed, "broken pipe: " + ec.message(), 0, n > 0, false, {}};
        }
        co_return std::nullopt;
    }

    // The child is killed and reaped here, not when the last holder of the connection lets it
    // go: a server stopped for flooding would stay a zombie until its next connection otherwise.
    asio::awaitable<void> close() override {
        backlog_->stop();
        boost::system::error_code ignored;
        in_.close(ignored);
        child_.kill();
        // Never thrown out of: the session's loop closes the transport on its way out. The watch
        // is the child's one waiter once it runs: it reaps the child and ends.
        if (watch_done_) {
            auto reaped = co_await watch_done_->receive_for(kReapLimit);
            (void)reaped;
            co_return;
        }
        auto reaping = runtime::bounded_wait(child_.wait(), kReapLimit);
        auto reaped = co_await std::move(reaping);
        (void)reaped;
    }

private:
    // Waits for the child's exit (reaping it and killing what is left of its group) and tells the
    // readers; `done` is dropped once it has ended.
    static asio::awaitable<void> watch_exit(asio::awaitable<std::expected<process::ExitStatus, std::error_code>> exited,
                                            std::shared_ptr<ChildExit> exit, runtime::Sender<bool> done) {
        auto status = co_await std::move(exited);
        if (status) exit->tell();
        (void)done;
    }

    // One message per line. A line past the cap is handed over as its beginning, marked oversized
    // (the session fails the request it answers), and the rest of it is read and dropped. Before
    // each line the reader waits for room in the backlog: a child that writes faster than the
    // session reads fills its pipe and waits, instead of this process's memory.
    static asio::awaitable<void> read_messages(ChildPipe pipe, runtime::Sender<rpc::Incoming> tx,
                                               std::shared_ptr<rpc::Backlog> backlog, std::size_t max_line_bytes) {
        std::string pending;
        bool skipping = false;  // inside a line past the limit: dropped up to its end
        char chunk[16384];
        auto hand_over = [&](rpc::Incoming in) -> asio::awaitable<bool> {
            auto room = backlog->room([&tx] { return tx.is_closed(); });
            const bool ok = co_await std::move(room);
            if (!ok) co_return false;
            in.held = backlog->take(in.text.size());
            co_return tx.send(std::move(in));
        };
        for (;;) {
            const std::size_t n = co_await pipe.read_some(chunk, sizeof chunk);
            if (n == 0 || backlog->stopped()) break;
            std::string_view data(chunk, n);
            bool go_on = true;
            while (go_on && !data.empty()) {
                const auto nl = data.find('\n');
                const std::string_view piece = data.substr(0, nl);
                // Never more than two bytes past the cap are kept: enough to know the line is too
                // long, since the message is the line without its line break ("\r\n" or "\n").
                if (!skipping) pending.append(piece.substr(0, max_line_bytes + 2 - pending.size()));
                const bool too_long = pending.size() > max_line_bytes + 1 ||
                                      (pending.size() == max_line_bytes + 1 && pending.back() != '\r');
                if (!skipping && too_long) {
                    rpc::Incoming head;
                    head.text = pending.substr(0, kOversizedHead);
                    head.oversized = true;
                    std::string().swap(pending);
                    skipping = true;
                    auto handing = hand_over(std::move(head));
                    go_on = co_await std::move(handing);
                }
                if (nl == std::string_view::npos) break;
                data.remove_prefix(nl + 1);
                if (!skipping && !pending.empty() && pending.back() == '\r') pending.pop_back();
                if (!skipping && !util::trim(pending).empty()) {
                    rpc::Incoming line;
                    line.text = std::move(pending);
                    auto handing = hand_over(std::move(line));
                    go_on = co_await std::move(handing);
                }
                pending.clear();
                skipping = false;
            }
            if (!go_on) break;
        }
    }

    process::Child child_;
    asio::posix::stream_descriptor in_;
    ChildPipe out_;
    std::shared_ptr<ChildExit> exit_;
    std::optional<runtime::Receiver<bool>> watch_done_;  // the watch of the child's exit has ended
    asio::any_io_executor ex_;
    const std::size_t max_line_bytes_;
    std::shared_ptr<rpc::Backlog> backlog_;
    runtime::AsyncMutex writing_;
};

asio::awaitable<void> read_errors(ChildPipe pipe, std::shared_ptr<ErrorOutput> output) {
    using std::chrono::steady_clock;
    std::vector<char> chunk(kErrorChunk);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto slice_start = steady_clock::now();
    std::size_t in_slice = 0;
    for (;;) {
        const std::size_t n = co_await pipe.read_some(chunk.data(), chunk.size());
        if (n == 0) co_return;
        output->append(std::string_view(chunk.data(), n));
        in_slice += n;
        const auto now = steady_clock::now();
        if (in_slice >= kErrorBytesPerSlice && now < slice_start + kErrorSlice) {
            pause.expires_at(slice_start + kErrorSlice);
            auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (waited) co_return;
        }
        if (in_slice >= kErrorBytesPerSlice || now >= slice_start + kErrorSlice) {
            slice_start = steady_clock::now();
            in_slice = 0;
        }
    }
}

std::string search_path_on(const Context& ctx) {
    if (!ctx.blocking) return effective_path();
    // Waits for the probe on the blocking pool; the caller's thread is a runtime worker that
    // must not sleep, so this is called from a blocking-pool task itself (see connect_stdio).
    return effective_path();
}

}  // namespace

void ErrorOutput::append(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (bytes.size() >= kErrorTailBytes) {
        cut_ = cut_ || bytes.size() > kErrorTailBytes || !bytes_.empty();
        bytes_.assign(bytes.substr(bytes.size() - kErrorTailBytes));
        return;
    }
    bytes_.append(bytes);
    // Trimmed in one go once twice the tail is held: each byte is moved at most once more.
    if (bytes_.size() > 2 * kErrorTailBytes) {
        bytes_.erase(0, bytes_.size() - kErrorTailBytes);
        cut_ = true;
    }
}

std::string ErrorOutput::tail() const {
    std::string kept;
    bool cut = false;
    {
        std::lock_guard lock(mu_);
        const std::size_t from = bytes_.size() > kErrorTailBytes ? bytes_.size() - kErrorTailBytes : 0;
        kept = bytes_.substr(from);
        cut = cut_ || from > 0;
    }
    std::size_t at = 0;
    // A character whose first bytes were dropped is not one of the last characters.
    if (cut) {
        while (at < kept.size() && at < 3 && (static_cast<unsigned char>(kept[at]) & 0xC0) == 0x80) ++at;
    }
    std::u32string text;
    while (at < kept.size()) {
        const auto s = utf8::decode(kept, at);
        text += s.value;
        at += s.size;
    }
    if (text.size() > kMaxErrorChars) text.erase(0, text.size() - kMaxErrorChars);
    return encode(text);
}

i18n::Phrase ErrorOutput::suffix() const {
    const std::string text = tail();
    const std::string_view trimmed = util::trim(text);
    if (trimmed.empty()) return {};
    std::vector<std::string> lines;
    std::string_view rest = trimmed;
    for (;;) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += " | ";
        joined += lines[i];
    }
    return i18n::Phrase(kOutput, schema::truncate_chars(joined, 400));
}

std::optional<std::string> probe_login_path(const std::string& shell, std::chrono::milliseconds limit) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const std::string command = "printf '__VORTELL__%s__VORTELL__' \"$PATH\"";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(null_fd, 2);
        ::execl(shell.c_str(), shell.c_str(), "-ilc", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited = true;
            break;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (!exited) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
        return std::nullopt;
    }
    ::kill(-pid, SIGKILL);  // whatever the shell left in its group
    std::string text;
    char buf[4096];
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto first = text.find(kMarker);
    if (first == std::string::npos) return std::nullopt;
    const auto second = text.find(kMarker, first + kMarker.size());
    if (second == std::string::npos) return std::nullopt;
    std::string path = text.substr(first + kMarker.size(), second - first - kMarker.size());
    if (path.empty()) return std::nullopt;
    return path;
}

std::optional<std::string> login_path() {
    static std::once_flag once;
    static std::optional<std::string> value;
    std::call_once(once, [] { value = probe_login_path(account_shell(), std::chrono::seconds(3)); });
    return value;
}

std::string effective_path() {
    std::vector<std::string> list;
    if (const char* p = std::getenv("PATH")) add_entries(list, p);
    if (auto shell = login_path()) add_entries(list, *shell);
    add_entries(list, kFallbackPath);
    std::string out;
    for (const auto& e : list) {
        if (!out.empty()) out += ':';
        out += e;
    }
    return out;
}

std::optional<std::string> resolve_command(std::string_view command, std::string_view path) {
    if (command.empty()) return std::nullopt;
    if (command.find('/') != std::string_view::npos) {
        const std::string p(command);
        return regular_file(p) ? std::optional<std::string>(p) : std::nullopt;
    }
    while (true) {
        const auto colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += command;
            if (regular_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string display_command(std::string_view command, const std::vector<std::string>& args) {
    std::string out;
    auto piece = [&](std::string_view p) {
        if (!out.empty()) out += ' ';
        if (p.empty() || utf8::contains_white_space(p)) {
            out += '"';
            out += p;
            out += '"';
        } else {
            out += p;
        }
    };
    piece(util::trim(command));
    for (const auto& a : args) piece(a);
    return out;
}

asio::awaitable<Result<Conn>> connect_stdio(const Context& ctx, const store::Resolved& r,
                                            std::chrono::milliseconds limit, ListChanged on_list_changed) {
    // The search path may probe the login shell (up to 3 s): on the blocking pool.
    std::string path;
    if (ctx.blocking) {
        // Not a co_spawn awaited here: a connect cut by its time limit while the probe ran would
        // have the pool's coroutine cancelled after its work, throwing where nothing catches it.
        auto probe = runtime::spawn_blocking(*ctx.blocking, [] { return effective_path(); });
        auto probed = co_await std::move(probe);
        if (probed) path = std::move(*probed);
    } else {
        path = search_path_on(ctx);
    }
    const std::string command(util::trim(r.command));
    const auto program = resolve_command(command, path);
    if (!program) co_return fail(ErrorCode::not_found, i18n::Phrase(kNotFoundHere, command));

    process::SpawnOptions options;
    options.program = *program;
    options.args = r.args;
    options.pipe_stdin = true;
    if (r.cwd && !util::trim(*r.cwd).empty()) {
        const std::string dir(util::trim(*r.cwd));
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) co_return fail(ErrorCode::invalid_input, i18n::Phrase(kNoFolder, dir));
        options.cwd = dir;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        options.cwd = std::string(home);
    }
    // The application's environment, PATH set to the search path, then the configured pairs.
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    auto set = [&env](const std::string& name, const std::string& value) {
        auto it = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
        if (it != env.end()) {
            it->second = value;
        } else {
            env.emplace_back(name, value);
        }
    };
    set("PATH", path);
    for (const auto& [name, value] : r.env) set(name, value);
    std::vector<std::string> words;
    for (const auto& [name, value] : env) words.push_back(name + "=" + value);
    options.environment = std::move(words);

    // The child belongs to the connection's strand, where its pipes are read and written.
    auto strand = asio::make_strand(ctx.executor);
    auto child = process::Child::spawn(strand, options);
    if (!child) {
        const auto ec = child.error();
        if (ec == std::errc::no_such_file_or_directory) co_return fail(ErrorCode::not_found, i18n::Phrase(kNotFound, command));
        if (ec == std::errc::permission_denied) co_return fail(ErrorCode::io, i18n::Phrase(kNoExec, *program));
        co_return fail(ErrorCode::io, i18n::Phrase(kDidNotStart, command, ec.message()));
    }
    auto output = std::make_shared<ErrorOutput>();
    auto exit = std::make_shared<ChildExit>();
    asio::co_spawn(strand, read_errors(ChildPipe(child->take_stderr(), exit), output), asio::detached);
    auto transport = std::make_unique<StdioTransport>(std::move(*child), exit, strand, ctx.limits);
    auto shaking = handshake(ctx, std::move(transport), std::move(on_list_changed), limit, McpTransport::stdio, output);
    auto done = co_await std::move(shaking);
    if (done.conn) co_return std::move(*done.conn);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (done.timed_out) co_return fail(ErrorCode::timeout, i18n::Phrase(kNoHandshake, command, seconds, output->suffix()));
    // Let the reader collect the last words of a child that is dying.
    asio::steady_timer settle(ctx.executor, std::chrono::milliseconds(150));
    co_await settle.async_wait(asio::use_awaitable);
    const rpc::Failure& f = *done.failure;
    if (f.kind == rpc::Failure::Kind::flooding) {
        co_return fail(ErrorCode::provider, i18n::Phrase(kFloodedProcess, command, output->suffix()));
    }
    if (f.kind == rpc::Failure::Kind::invalid || f.kind == rpc::Failure::Kind::too_large) {
        co_return fail(ErrorCode::provider, classify(f, command).said().then(output->suffix()));
    }
    std::string chain = f.message;
    std::string low = chain;
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    if (f.kind == rpc::Failure::Kind::closed || low.find("closed") != std::string::npos ||
        low.find("broken pipe") != std::string::npos) {
        co_return fail(ErrorCode::provider, i18n::Phrase(kStopped, command, output->suffix()));
    }
    co_return fail(ErrorCode::provider, i18n::Phrase(kNotMcp, command, schema::truncate_chars(chain, 200), output->suffix()));
}

}  // namespace vortell::mcp::client
