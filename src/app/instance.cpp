#include "app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>

#include <fmt/format.h>

#include "app/log_impl.h"
#include "bridge/reply_text.h"
#include "core/regular_file.h"

namespace vortell::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLockFileName = "vortell.lock";
constexpr std::string_view kSocketFileName = "vortell.sock";
// A peer gets this long to send its request line.
constexpr auto kPeerRequestTime = std::chrono::seconds(5);
// Peers answered at once; more are turned away (a later start is one person clicking twice).
constexpr int kMaxPeersAtOnce = 4;
// A command still running when the application stops gets this long to answer.
constexpr auto kPeerDrainTime = std::chrono::seconds(5);
// What a forwarded command's answer may hold.
constexpr std::size_t kMaxForwardedAnswerBytes = std::size_t{256} << 20;

constexpr i18n::Text kActiveText{
    "Vortell rulează deja cu acest dosar de date; i-am cerut ferestrei să vină în față și acum este fereastra activă.",
    "Vortell is already running with this data folder; its window was asked to come to the front and is now the "
    "active window.",
    "Vortell è già in esecuzione con questa cartella di dati; alla sua finestra è stato chiesto di venire in primo "
    "piano e ora è la finestra attiva.",
    "Vortell ya se está ejecutando con esta carpeta de datos; se le pidió a su ventana que pasara al frente y ahora "
    "es la ventana activa.",
};
constexpr i18n::Text kNotActiveText{
    "Vortell rulează deja cu acest dosar de date; i-am cerut ferestrei să vină în față, dar desktopul nu a adus-o "
    "în față. Treci la ea din lista ferestrelor deschise (de exemplu cu Alt+Tab).",
    "Vortell is already running with this data folder; its window was asked to come to the front, but the desktop "
    "did not bring it forward. Switch to it from the list of open windows (for example with Alt+Tab).",
    "Vortell è già in esecuzione con questa cartella di dati; alla sua finestra è stato chiesto di venire in primo "
    "piano, ma il desktop non l'ha portata davanti. Passa a essa dall'elenco delle finestre aperte (per esempio con "
    "Alt+Tab).",
    "Vortell ya se está ejecutando con esta carpeta de datos; se le pidió a su ventana que pasara al frente, pero el "
    "escritorio no la trajo delante. Cambia a ella desde la lista de ventanas abiertas (por ejemplo con Alt+Tab).",
};
constexpr i18n::Text kNotActiveTrayText{
    "Vortell rulează deja cu acest dosar de date; i-am cerut ferestrei să vină în față, dar desktopul nu a adus-o "
    "în față. Treci la ea din lista ferestrelor deschise (de exemplu cu Alt+Tab) sau alege „Deschide Vortell” din "
    "iconița Vortell din zona de notificare a sistemului.",
    "Vortell is already running with this data folder; its window was asked to come to the front, but the desktop "
    "did not bring it forward. Switch to it from the list of open windows (for example with Alt+Tab), or choose "
    "“Open Vortell” on Vortell's icon in the system tray.",
    "Vortell è già in esecuzione con questa cartella di dati; alla sua finestra è stato chiesto di venire in primo "
    "piano, ma il desktop non l'ha portata davanti. Passa a essa dall'elenco delle finestre aperte (per esempio con "
    "Alt+Tab) o scegli «Apri Vortell» dall'icona di Vortell nell'area di notifica del sistema.",
    "Vortell ya se está ejecutando con esta carpeta de datos; se le pidió a su ventana que pasara al frente, pero el "
    "escritorio no la trajo delante. Cambia a ella desde la lista de ventanas abiertas (por ejemplo con Alt+Tab) o "
    "elige «Abrir Vortell» en el icono de Vortell de la bandeja del sistema.",
};
// An application of an earlier version does not say what became of its window.
constexpr i18n::Text kAskedText{
    "Vortell rulează deja cu acest dosar de date; i-am cerut ferestrei să vină în față.",
    "Vortell is already running with this data folder; its window was asked to come to the front.",
    "Vortell è già in esecuzione con questa cartella di dati; alla sua finestra è stato chiesto di venire in primo "
    "piano.",
    "Vortell ya se está ejecutando con esta carpeta de datos; se le pidió a su ventana que pasara al frente.",
};
constexpr i18n::Text kAlreadyRunningText{
    "Vortell rulează deja cu dosarul de date {} (procesul {}). Această pornire se încheie fără să schimbe nimic: "
    "folosește aplicația care rulează sau închide-o mai întâi.",
    "Vortell is already running with the data folder {} (process {}). This start ends without changing anything: "
    "use the running application or quit it first.",
    "Vortell è già in esecuzione con la cartella di dati {} (processo {}). Questo avvio termina senza modificare "
    "nulla: usa l'applicazione in esecuzione o chiudila prima.",
    "Vortell ya se está ejecutando con la carpeta de datos {} (proceso {}). Este inicio termina sin cambiar nada: "
    "usa la aplicación en ejecución o ciérrala antes.",
};
constexpr i18n::Text kNoWindowText{
    "Vortell rulează deja cu dosarul de date {} (procesul {}), dar fără fereastră: nu are niciun ecran pe care "
    "să o afișeze. Această pornire se încheie fără să schimbe nimic.",
    "Vortell is already running with the data folder {} (process {}), but without a window: it has no display to "
    "show one on. This start ends without changing anything.",
    "Vortell è già in esecuzione con la cartella di dati {} (processo {}), ma senza finestra: non ha uno schermo su "
    "cui mostrarla. Questo avvio termina senza modificare nulla.",
    "Vortell ya se está ejecutando con la carpeta de datos {} (proceso {}), pero sin ventana: no tiene una pantalla "
    "en la que mostrarla. Este inicio termina sin cambiar nada.",
};
constexpr i18n::Text kNotAnsweringText{
    "Vortell rulează cu dosarul de date {} (procesul {}), dar nu a răspuns. Comanda nu a rulat.",
    "Vortell is running with the data folder {} (process {}) but did not answer. The command did not run.",
    "Vortell è in esecuzione con la cartella di dati {} (processo {}) ma non ha risposto. Il comando non è stato "
    "eseguito.",
    "Vortell se está ejecutando con la carpeta de datos {} (proceso {}) pero no ha respondido. El comando no se ha "
    "ejecutado.",
};

// An X11 startup id is "<launcher>-<pid>-<host>-<program>-<n>_TIME<time>", a Wayland token a
// compositor's random string; both are far below this.
constexpr std::size_t kMaxActivationTokenBytes = 256;

constexpr std::string_view outcome_name(ShowOutcome outcome) {
    switch (outcome) {
        case ShowOutcome::presented: return "presented";
        case ShowOutcome::no_window: return "none";
        case ShowOutcome::busy: return "busy";
    }
    return "none";
}

std::string_view role_name(InstanceRole role) { return role == InstanceRole::app ? "app" : "invoke"; }

std::string os_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// "<pid> <role>" of the lock file; a line not written yet (or damaged) gives no role.
OtherInstance read_holder(int fd) {
    OtherInstance other;
    char buf[64] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return other;
    const std::string_view line(buf, static_cast<std::size_t>(n));
    const auto space = line.find(' ');
    other.pid = static_cast<pid_t>(std::strtol(std::string(line.substr(0, space)).c_str(), nullptr, 10));
    if (space != std::string_view::npos) {
        const std::string_view role = line.substr(space + 1, line.find('\n') - space - 1);
        if (role == "app") other.role = InstanceRole::app;
        if (role == "invoke") other.role = InstanceRole::invoke;
    }
    return other;
}

// The address of the socket in `dir`. A folder path too long for an address is reached through
// this process's descriptor of the folder (`dir_fd`, which the caller keeps open meanwhile).
std::optional<sockaddr_un> address_in(const fs::path& dir, int& dir_fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / kSocketFileName).string();
    if (path.size() >= sizeof addr.sun_path) {
        dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return std::nullopt;
        path = fmt::format("/proc/self/fd/{}/{}", dir_fd, kSocketFileName);
        if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int& ref() { return fd_; }

private:
    int fd_;
};

// Waits for `events` on `fd` until `deadline`; false on a timeout or an error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        // Readable, writable, or closed: the read or write that follows tells which.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One line (without its "\n"), at most `max` bytes before it; none on a timeout, an error, a
// line too long or a peer that closed before ending it.
std::optional<std::string> read_line(int fd, std::size_t max, Clock::time_point deadline) {
    std::string line;
    char buf[16 * 1024];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) return std::nullopt;
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const auto nl = got.find('\n');
        line.append(got.substr(0, nl));
        if (nl != std::string_view::npos) return line;
        if (line.size() > max) return std::nullopt;
    }
}

// Connects to the socket of `dir`, sends one request line and reads the answer line.
Result<json::Value> exchange(const fs::path& dir, const json::Value& request, std::chrono::milliseconds limit,
                             std::size_t max_answer) {
    const auto deadline = Clock::now() + limit;
    // Connecting never waits long, whatever the answer may take.
    const auto connect_deadline = Clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(15));
    FdGuard dir_fd;
    const auto addr = address_in(dir, dir_fd.ref());
    if (!addr) return fail(AppError::make(ErrorCode::network, "instance socket address"));
    // The running application binds its socket right after taking the lock; until then (a few
    // milliseconds of its start) there may be no socket yet.
    for (;;) {
        FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return fail(AppError::make(ErrorCode::network, os_error("socket")));
        // A local stream socket connects at once while the listener's backlog has room.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
            // No socket yet (the holder is between taking the lock and binding), or a full backlog.
            const bool later = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
            if (!later || Clock::now() + std::chrono::milliseconds(50) >= connect_deadline)
                return fail(AppError::make(ErrorCode::network, os_error("connect")));
            ::poll(nullptr, 0, 50);
            continue;
        }
        // A command name from the command line need not be UTF-8: it goes over replaced.
        std::string line = bridge::json_text(request).value_or("{}");
        line.push_back('\n');
        if (!send_all(fd.get(), line, deadline)) return fail(AppError::make(ErrorCode::network, "send: failed"));
        auto answer = read_line(fd.get(), max_answer, deadline);
        if (!answer) return fail(AppError::make(ErrorCode::network, "no answer"));
        auto parsed = json::parse(*answer);
        if (!parsed || !parsed->is_object()) return fail(AppError::make(ErrorCode::network, "unreadable answer"));
        return std::move(*parsed);
    }
}

}  // namespace

// ---- the lock ----------------------------------------------------------------------------------

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the lock
}

namespace {

// Whether `path` itself (not a link there) names the file open as `fd` now.
bool names(const fs::path& path, int fd) {
    struct stat at {}, held {};
    return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &held) == 0 && at.st_dev == held.st_dev &&
           at.st_ino == held.st_ino;
}

constexpr i18n::Text kNotALockFile{
    "În locul fișierului de blocare {} se află {}; Vortell nu îl atinge. Mută-l în altă parte sau șterge-l, apoi "
    "pornește Vortell din nou.",
    "In place of the lock file {} there is {}; Vortell leaves it alone. Move it elsewhere or delete it, then start "
    "Vortell again.",
    "Al posto del file di blocco {} c'è {}; Vortell non lo tocca. Spostalo altrove o eliminalo, poi avvia di nuovo "
    "Vortell.",
    "En lugar del archivo de bloqueo {} hay {}; Vortell no lo toca. Muévelo a otro sitio o elimínalo y vuelve a "
    "iniciar Vortell.",
};
constexpr i18n::Text kAFolder{"un dosar cu fișiere", "a folder with files in it", "una cartella con dei file",
                              "una carpeta con archivos"};
constexpr i18n::Text kADevice{"un dispozitiv", "a device", "un dispositivo", "un dispositivo"};
constexpr i18n::Text kSomething{"ceva ce nu poate fi șters ({})", "something that can't be removed ({})",
                                "qualcosa che non si può eliminare ({})", "algo que no se puede eliminar ({})"};

// How long a start waits for another one that is clearing the lock's name (a few file operations).
constexpr auto kClearingWait = std::chrono::seconds(5);

// What stands at the lock's name when it is not a regular file (the lock's open found a link,
// dangling or not, a socket, a pipe or a folder): never a start's own, so it goes, as a stale
// socket goes at the socket's name; a folder only when it is empty. A folder with something in it,
// a device, or what cannot be removed is refused with a message that names it and says what to
// do, and is left as it is. Under the data folder's own lock (a flock of the folder, held for the
// look and the removal only), so that starts finding it together remove it once, and none removes
// a lock file another one made meanwhile: what is found there is looked at again under that lock,
// and a regular file is left alone.
Result<void> clear_lock_name(const fs::path& dir, const fs::path& path) {
    FdGuard folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return fail(AppError::io(os_error(dir.string())));
    const auto until = Clock::now() + kClearingWait;
    while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || Clock::now() >= until) return fail(AppError::io(os_error(dir.string())));
        ::poll(nullptr, 0, 10);
    }
    const std::string name = path.filename().string();
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};  // gone meanwhile
        return fail(AppError::io(os_error(path.string())));
    }
    if (S_ISREG(st.st_mode)) return {};  // another start's lock file by now
    std::string found;
    if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) {
        found = S_ISLNK(st.st_mode) ? "o legătură" : S_ISSOCK(st.st_mode) ? "un socket" : "un fir cu nume";
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            const std::string what = i18n::format(kSomething, std::strerror(errno));
            return fail(AppError::make(ErrorCode::io, i18n::format(kNotALockFile, path.string(), what)));
        }
    } else if (S_ISDIR(st.st_mode)) {
        found = "un dosar gol";
        if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            const bool full = errno == ENOTEMPTY || errno == EEXIST;
            const std::string what =
                full ? std::string(kAFolder.get()) : i18n::format(kSomething, std::strerror(errno));
            return fail(AppError::make(ErrorCode::io, i18n::format(kNotALockFile, path.string(), what)));
        }
    } else {
        return fail(AppError::make(ErrorCode::io, i18n::format(kNotALockFile, path.string(), kADevice.get())));
    }
    logger().warn("pornire: în locul fișierului de blocare {} era {}; l-am șters", path.string(), found);
    return {};
}

// A locked lock file that shares its bytes with another name (a hard link) is never written: a
// file of its own, locked before it takes the name, is renamed over it, so the lock passes
// without a gap and the other name keeps its bytes. The descriptor of the lock held from then
// on; the old one is closed (its lock dropped once the new one holds the name, so a start waiting
// on the old file finds the name moved and looks again).
int own_lock(const fs::path& path, int fd, const std::string& line) {
    auto part = regular_file::Replacement::begin(path, 0600);
    if (!part) return fd;
    // The lock is on the open file, which a duplicate keeps once the part's own descriptor goes.
    const int kept = ::fcntl(part->fd(), F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return fd;
    const bool ready = ::flock(kept, LOCK_EX | LOCK_NB) == 0 &&
                       ::pwrite(kept, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
    if (!ready || !part->commit()) {
        ::close(kept);
        return fd;
    }
    ::close(fd);
    return kept;
}

}  // namespace

Result<std::variant<InstanceLock, OtherInstance>> InstanceLock::try_acquire(const fs::path& data_dir, InstanceRole role) {
    const fs::path path = data_dir / kLockFileName;
    const std::string line = fmt::format("{} {}\n", ::getpid(), role_name(role));
    for (int attempt = 0;; ++attempt) {
        // The application's own file in its own folder: never opened through a link (one there,
        // dangling, would create its target wherever it points) and never waiting on what is not
        // a file (a pipe put there). CLOEXEC: a child program (a tool server, the page reader) must
        // never inherit the lock.
        struct stat there {};
        if (::lstat(path.c_str(), &there) == 0 && (S_ISCHR(there.st_mode) || S_ISBLK(there.st_mode))) {
            // A device is never opened: its open alone may do something (a serial line's raises its lines).
            return fail(AppError::make(ErrorCode::io, i18n::format(kNotALockFile, path.string(), kADevice.get())));
        }
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        struct stat opened {};
        if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
            ::close(fd);
            fd = -1;
            errno = EINVAL;  // a pipe, opened without waiting: not a lock file either
        }
        if (fd < 0) {
            // ELOOP: a link; ENXIO: a socket; EISDIR: a folder; EINVAL: a pipe.
            const int err = errno;
            if (err != ELOOP && err != ENXIO && err != EISDIR && err != EINVAL) {
                errno = err;
                return fail(AppError::io(os_error(path.string())));
            }
            VT_CHECK(clear_lock_name(data_dir, path));
            if (attempt < 16) continue;
            return fail(AppError::io(path.string() + ": replaced again and again"));
        }
        // Back to blocking for the reads and writes of the holder's line (a regular file's
        // never wait in any case).
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK) {
                ::close(fd);
                errno = err;
                return fail(AppError::io(os_error(path.string())));
            }
            OtherInstance other = read_holder(fd);
            ::close(fd);
            return std::variant<InstanceLock, OtherInstance>(other);
        }
        // The lock is the one on the file the name holds: a start that replaced it (below)
        // between this open and this lock has moved the name on.
        if (!names(path, fd)) {
            ::close(fd);
            if (attempt < 16) continue;
            return fail(AppError::io(path.string() + ": replaced again and again"));
        }
        struct stat st {};
        const bool shared = ::fstat(fd, &st) == 0 && st.st_nlink > 1;
        if (shared) fd = own_lock(path, fd, line);
        if (!shared) {
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
                logger().warn("pornire: fișierul de blocare {} nu a putut fi scris: {}", path.string(), std::strerror(errno));
            }
        } else if (::fstat(fd, &st) != 0 || st.st_nlink > 1) {
            // Still not a file of its own: its bytes are left as they are, and the lock holds all
            // the same.
            logger().warn("pornire: fișierul de blocare {} e și fișierul altui nume; rămâne neschimbat", path.string());
        }
        return std::variant<InstanceLock, OtherInstance>(InstanceLock(fd));
    }
}

Result<std::variant<InstanceLock, OtherInstance>> InstanceLock::acquire(const fs::path& data_dir, InstanceRole role,
                                                                        std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto got = VT_TRY(try_acquire(data_dir, role));
        auto* other = std::get_if<OtherInstance>(&got);
        if (other == nullptr || other->role != InstanceRole::invoke || Clock::now() >= deadline) return got;
        // A command-line run ends in a moment; the lock is asked again until it has.
        ::poll(nullptr, 0, 50);
    }
}

// ---- the running application's side -------------------------------------------------------------

InstanceServer::InstanceServer(int listen_fd, int wake_read, int wake_write, fs::path path)
    : listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)) {}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const fs::path& data_dir) {
    FdGuard dir_fd;
    const auto addr = address_in(data_dir, dir_fd.ref());
    if (!addr) return fail(AppError::io("instance socket: the data folder's path cannot be addressed"));
    const fs::path path = data_dir / kSocketFileName;
    // The caller holds the lock: a socket file left there belongs to a process that has ended.
    ::unlink(addr->sun_path);
    FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(AppError::io(os_error("socket")));
    const mode_t old_mask = ::umask(0177);  // created 0600
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) {
        errno = bind_errno;
        return fail(AppError::io(os_error(path.string())));
    }
    if (::listen(fd.get(), 8) != 0) return fail(AppError::io(os_error("listen")));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail(AppError::io(os_error("pipe")));
    const int listen_fd = std::exchange(fd.ref(), -1);
    return std::unique_ptr<InstanceServer>(new InstanceServer(listen_fd, wake[0], wake[1], path));
}

InstanceServer::~InstanceServer() {
    stop();
    for (int fd : {listen_fd_, wake_read_, wake_write_}) {
        if (fd >= 0) ::close(fd);
    }
}

void InstanceServer::serve(InstanceHandlers handlers) {
    if (acceptor_.joinable()) return;
    handlers_ = std::move(handlers);
    acceptor_ = std::thread([this] { accept_loop(); });
}

void InstanceServer::stop_accepting() {
    if (stopping_.exchange(true)) return;
    if (wake_write_ >= 0) (void)!::write(wake_write_, "x", 1);
}

void InstanceServer::stop() {
    if (stopped_.exchange(true)) return;
    stop_accepting();
    if (acceptor_.joinable()) acceptor_.join();
    {
        // Every peer's wait is bounded (its request line, a running command's drain, the answer).
        std::unique_lock lock(mu_);
        idle_.wait(lock, [this] { return active_ == 0; });
    }
    std::error_code ec;
    fs::remove(path_, ec);
}

void InstanceServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (stopping_.load()) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            logger().warn("pornire: ascultarea altor porniri s-a oprit: {}", std::strerror(errno));
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
            ::close(peer);
            continue;
        }
        std::lock_guard lock(mu_);
        if (active_ >= kMaxPeersAtOnce) {
            ::close(peer);
            continue;
        }
        ++active_;
        std::thread([this, peer] {
            answer(peer);
            ::close(peer);
            std::lock_guard lock(mu_);
            if (--active_ == 0) idle_.notify_all();
        }).detach();
    }
}

void InstanceServer::answer(int fd) {
    const auto line = read_line(fd, kMaxRequestBytes, Clock::now() + kPeerRequestTime);
    if (!line) return;
    auto request = json::parse(*line);
    json::Ordered out;
    const std::string op = request && request->is_object() ? request->value("op", "") : "";
    if (op == "show") {
        // The token goes on to the window system as it stands, so only a well-formed one does.
        std::string token;
        if (const auto it = request->find("token"); it != request->end() && it->is_string()) {
            token = it->get<std::string>();
            if (!valid_activation_token(token)) {
                logger().warn("pornire: jetonul de activare al altei porniri nu este valid; fereastra vine fără el");
                token.clear();
            }
        }
        const ShowAnswer shown = handlers_.show ? handlers_.show(token) : ShowAnswer{};
        const ShowOutcome outcome = shown.outcome;
        logger().info("pornire: o altă pornire pe același dosar de date a cerut fereastra ({}{})",
                      outcome == ShowOutcome::presented ? (shown.active.value_or(false) ? "arătată, activă"
                                                                                        : "arătată, neactivată de desktop")
                      : outcome == ShowOutcome::busy    ? "nearătată la timp"
                                                        : "nicio fereastră",
                      token.empty() ? ", fără jeton de activare" : ", cu jetonul de activare al lansatorului");
        out["shown"] = outcome == ShowOutcome::presented;
        out["window"] = std::string(outcome_name(outcome));
        if (outcome == ShowOutcome::presented && shown.active) out["active"] = *shown.active;
        out["tray"] = shown.in_tray;
        out["lang"] = std::string(i18n::language_code(i18n::current_language()));
    } else if (op == "invoke" && handlers_.invoke && (*request)["cmd"].is_string()) {
        json::Value args = request->contains("args") ? (*request)["args"] : json::Value::object();
        auto done = std::make_shared<std::promise<bridge::CommandReply>>();
        auto reply = done->get_future();
        handlers_.invoke((*request)["cmd"].get<std::string>(), std::move(args),
                         [done](bridge::CommandReply r) { done->set_value(std::move(r)); });
        // The command runs as long as it takes; once the application stops it gets a few seconds.
        auto drain_until = Clock::time_point::max();
        while (reply.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (stopping_.load() && drain_until == Clock::time_point::max()) drain_until = Clock::now() + kPeerDrainTime;
            if (Clock::now() >= drain_until) return;
        }
        const bridge::ReplyText r = bridge::reply_text(reply.get());
        switch (r.kind) {
            case bridge::CommandReply::Kind::result:
                // As text: the record's key order is part of what the caller prints.
                out["kind"] = "result";
                out["text"] = r.text;
                break;
            case bridge::CommandReply::Kind::error:
                out["kind"] = "error";
                out["code"] = std::string(code_name(r.error.code));
                out["message"] = r.error.message;
                break;
            case bridge::CommandReply::Kind::rejected:
                out["kind"] = "rejected";
                out["text"] = r.text;
                break;
        }
    } else {
        out["kind"] = "rejected";
        out["text"] = "unknown request";
    }
    std::string text = bridge::json_text(out).value_or(R"({"kind":"error","code":"internal","message":""})");
    text.push_back('\n');
    (void)send_all(fd, text, Clock::now() + kPeerRequestTime);
}

// ---- a later start's side ----------------------------------------------------------------------

Result<ShowAnswer> ask_to_show(const fs::path& data_dir, const std::string& activation_token,
                               std::chrono::milliseconds limit) {
    json::Value request{{"op", "show"}};
    if (!activation_token.empty()) request["token"] = activation_token;
    const auto answer = VT_TRY(exchange(data_dir, request, limit, 4096));
    ShowAnswer out;
    const std::string window = answer.value("window", "");
    if (window == outcome_name(ShowOutcome::presented)) {
        out.outcome = ShowOutcome::presented;
    } else if (window == outcome_name(ShowOutcome::busy)) {
        out.outcome = ShowOutcome::busy;
    } else if (window.empty() && answer.value("shown", false)) {
        out.outcome = ShowOutcome::presented;  // an application of a version before "window"
    }
    if (const auto it = answer.find("active"); it != answer.end() && it->is_boolean()) out.active = it->get<bool>();
    out.in_tray = answer.value("tray", false);
    const std::string lang = answer.value("lang", "");
    for (auto l : {i18n::UiLanguage::ro, i18n::UiLanguage::en, i18n::UiLanguage::it, i18n::UiLanguage::es}) {
        if (lang == i18n::language_code(l)) out.lang = l;
    }
    return out;
}

bool valid_activation_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxActivationTokenBytes) return false;
    for (unsigned char c : token) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

std::optional<std::string> activation_token_from_environment() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        if (valid_activation_token(value)) return std::string(value);
        logger().warn("pornire: {} nu este un jeton de activare valid; nu îl trimit mai departe", name);
    }
    return std::nullopt;
}

Result<ForwardedReply> forward_command(const fs::path& data_dir, const std::string& cmd, const json::Value& args,
                                       std::chrono::milliseconds limit) {
    const json::Value request{{"op", "invoke"}, {"cmd", cmd}, {"args", args}};
    const auto answer = VT_TRY(exchange(data_dir, request, limit, kMaxForwardedAnswerBytes));
    const std::string kind = answer.value("kind", "");
    ForwardedReply out;
    if (kind == "result") {
        out.kind = bridge::CommandReply::Kind::result;
        out.text = answer.value("text", "null");
    } else if (kind == "error") {
        out.kind = bridge::CommandReply::Kind::error;
        out.error = AppError::make(code_from_name(answer.value("code", "")).value_or(ErrorCode::internal),
                                   answer.value("message", ""));
    } else {
        out.kind = bridge::CommandReply::Kind::rejected;
        out.text = answer.value("text", "");
    }
    return out;
}

std::string presented_text(const ShowAnswer& answer) {
    if (!answer.active) return std::string(kAskedText.in(answer.lang));
    if (*answer.active) return std::string(kActiveText.in(answer.lang));
    return std::string((answer.in_tray ? kNotActiveTrayText : kNotActiveText).in(answer.lang));
}

std::string already_running_text(i18n::UiLanguage lang, const fs::path& data_dir, pid_t pid) {
    return i18n::format_in(lang, kAlreadyRunningText, data_dir.string(), pid);
}

std::string no_window_text(i18n::UiLanguage lang, const fs::path& data_dir, pid_t pid) {
    return i18n::format_in(lang, kNoWindowText, data_dir.string(), pid);
}

std::string not_answering_text(i18n::UiLanguage lang, const fs::path& data_dir, pid_t pid) {
    return i18n::format_in(lang, kNotAnsweringText, data_dir.string(), pid);
}

i18n::UiLanguage environment_language() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string first(value);
        first = first.substr(0, first.find(':'));
        const std::string list[] = {first};
        return i18n::pick_system_language(list);
    }
    return i18n::UiLanguage::en;
}

}  // namespace vortell::app
