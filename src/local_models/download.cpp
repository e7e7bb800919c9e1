/*
 * Fetches model files and turns them into an installed model. `download_files` runs the whole
 * sequence: shared data, the list from `file_tasks`, the transfer, the engine's preparation and,
 * last, the marker. The transfer in `download_all` refuses unverifiable files and checks the disk
 * space, then passes the missing files one by one to `download_one`, which writes a partial file,
 * resumes it where it can and has `finish` check and rename it. Bulk reading, writing and hashing
 * run on the blocking pool, while the network waits stay on the task.
 */
#include "local_models/download.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/regular_file.h"
#include "core/util.h"
#include "db/room.h"
#include "local_models/log_impl.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/timeout.h"
#include "providers/http.h"

namespace vortell::local_models {

namespace asio = boost::asio;
namespace http = platform::http;
using i18n::Text;

namespace {

// The four texts stand in a fixed order: Romanian, English, Italian, Spanish. A translation has to
// keep the placeholders of the others, in the same order.
constexpr Text kCancelled{"Descărcarea a fost anulată.", "The download was cancelled.", "Il download è stato annullato.",
                          "La descarga se canceló."};
constexpr Text kModelServer{"serverul de modele", "the model server", "il server dei modelli", "el servidor de modelos"};
constexpr Text kGone{"Fișierul modelului nu mai există la sursă (404).",
                     "The model file no longer exists at the source (404).",
                     "Il file del modello non esiste più alla fonte (404).",
                     "El archivo del modelo ya no existe en el origen (404)."};
constexpr Text kStatus{"Serverul de modele a răspuns cu eroarea {}. Încearcă din nou mai târziu.",
                       "The model server responded with error {}. Try again later.",
                       "Il server dei modelli ha risposto con l'errore {}. Riprova più tardi.",
                       "El servidor de modelos respondió con el error {}. Inténtalo de nuevo más tarde."};
// The 60 s is part of the text, while the limit applied comes from the `stall_limit` option.
// Whoever changes the limit has to change the four texts too.
constexpr Text kStalled{"Descărcarea s-a blocat (niciun octet în 60 s). Încearcă din nou; va continua de unde a rămas.",
                        "The download stalled (no bytes in 60 s). Try again; it will resume where it left off.",
                        "Il download si è bloccato (nessun byte in 60 s). Riprova; riprenderà da dove si era fermato.",
                        "La descarga se atascó (ningún byte en 60 s). Inténtalo de nuevo; continuará donde se quedó."};
// The host serves another file than the one this version was made for: fetching it again gives
// the same answer, so these say so instead of "try again".
constexpr Text kChangedSize{
    "Fișierul de pe serverul de modele s-a schimbat: nu are {} octeți, cât așteaptă această versiune, așa că nu s-a "
    "păstrat nimic din el. O nouă descărcare nu ajută până la actualizarea aplicației.",
    "The file on the model server has changed: it isn't the {} bytes this version expects, so nothing of it was kept. "
    "Downloading it again won't help until the application is updated.",
    "Il file sul server dei modelli è cambiato: non è di {} byte come previsto da questa versione, quindi non ne è "
    "stato conservato nulla. Scaricarlo di nuovo non serve finché l'applicazione non viene aggiornata.",
    "El archivo del servidor de modelos ha cambiado: no tiene los {} bytes que espera esta versión, así que no se "
    "conservó nada. Volver a descargarlo no servirá hasta que se actualice la aplicación."};
// Takes the bytes present first and the expected size second. Both count the whole file, including
// what an earlier download left.
constexpr Text kShort{"Descărcarea s-a întrerupt ({} din {} octeți). Încearcă din nou; va continua de unde a rămas.",
                      "The download was interrupted ({} of {} bytes). Try again; it will resume where it left off.",
                      "Il download si è interrotto ({} di {} byte). Riprova; riprenderà da dove si era fermato.",
                      "La descarga se interrumpió ({} de {} bytes). Inténtalo de nuevo; continuará donde se quedó."};
constexpr Text kChanged{
    "Fișierul de pe serverul de modele s-a schimbat și nu mai este cel așteptat de această versiune (SHA-256 diferit); "
    "a fost șters. O nouă descărcare nu ajută până la actualizarea aplicației.",
    "The file on the model server has changed and is no longer the one this version expects (SHA-256 mismatch); it "
    "was deleted. Downloading it again won't help until the application is updated.",
    "Il file sul server dei modelli è cambiato e non è più quello previsto da questa versione (SHA-256 diverso); è "
    "stato eliminato. Scaricarlo di nuovo non serve finché l'applicazione non viene aggiornata.",
    "El archivo del servidor de modelos ha cambiado y ya no es el que espera esta versión (SHA-256 distinto); se "
    "eliminó. Volver a descargarlo no servirá hasta que se actualice la aplicación."};
constexpr Text kUnverifiable{
    "Fișierul {} nu poate fi verificat (nu i se cunoaște suma de control), așa că nu este descărcat.",
    "The file {} can't be verified (no digest is known for it), so it isn't downloaded.",
    "Il file {} non può essere verificato (non se ne conosce l'impronta), quindi non viene scaricato.",
    "El archivo {} no se puede verificar (no se conoce su huella), así que no se descarga."};
constexpr Text kSizeChangedReading{"Mărimea fișierului s-a schimbat în timp ce era citit; nu a fost importat.",
                                   "The file's size changed while it was being read; it wasn't imported.",
                                   "La dimensione del file è cambiata durante la lettura; non è stato importato.",
                                   "El tamaño del archivo cambió durante la lectura; no se ha importado."};

// Serves both as the size of the read buffer and as the amount collected before a write.
constexpr std::size_t kBatchBytes = 1024 * 1024;
constexpr std::string_view kManifest = ".prepared.json";

// Ties the context to its owner, so the early returns below free it too.
struct ShaDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Sha = std::unique_ptr<EVP_MD_CTX, ShaDeleter>;

// Null when no context could be allocated.
Sha new_sha() {
    Sha s(EVP_MD_CTX_new());
    if (s) EVP_DigestInit_ex(s.get(), EVP_sha256(), nullptr);
    return s;
}

// Finalises the context: it can't take more bytes afterwards. A SHA-256 digest comes out as 64
// lower-case digits.
std::string sha_hex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    return download::hex(md, n);
}

// Reads `path` whole into `sha` (blocking). Error text on failure.
std::optional<std::string> feed_file(const fs::path& path, EVP_MD_CTX* sha) {
    // Only a regular file is read: a pipe at the path would hold this pool thread for ever.
    auto opened = regular_file::open_read(path);
    // A path refused for what it is gets its own message; other failures fall through to the
    // system's error text.
    if (!opened) {
        if (auto refused = regular_file::refusal(path, opened.error())) return refused->message;
    }
    if (!opened) return fmt::format("{}: {}", path.string(), std::strerror(opened.error().err));
    // No further than the size it reported when it was opened: a file of /proc behind a link
    // reports 0 bytes and reads on for hundreds of gigabytes (and what is sent with this digest
    // is that many bytes and no more).
    const std::uint64_t size = opened->size_bytes();
    std::FILE* f = ::fdopen(opened->fd(), "rb");
    // When this fails, `opened` still owns the descriptor and closes it. Only after success is it
    // released, because `fclose` closes it from then on and it must not be closed twice.
    if (!f) return fmt::format("{}: {}", path.string(), std::strerror(errno));
    (void)opened->release();
    std::vector<unsigned char> buf(kBatchBytes, 0);
    std::optional<std::string> err;
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        total += n;
        // Tested before the bytes are hashed, so what exceeds the reported size doesn't enter the
        // digest. Only an excess is caught here; a file that ends early isn't an error of this
        // function.
        if (total > size) {
            err = fmt::format("{}: the file holds more bytes than its size says", path.string());
            break;
        }
        if (n > 0) EVP_DigestUpdate(sha, buf.data(), n);
        // A short read means the end or an error, and `ferror` tells them apart. A file of 2.5 MiB
        // ends on its third read with half a buffer, one of exactly 2 MiB on a third read of 0
        // bytes.
        if (n < buf.size()) {
            if (std::ferror(f)) err = fmt::format("{}: read failed", path.string());
            break;
        }
    }
    std::fclose(f);
    return err;
}

// Ignores the case of ASCII letters, so a pinned digest may be written in capitals: "AB" equals
// "ab". Texts of different length differ.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

// The outcome is dropped on purpose: a file that is already gone is fine, and the callers have a
// result of their own to report.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

runtime::Clock& clock_of(const DownloadOptions& o) { return o.clock ? *o.clock : runtime::system_clock(); }

// A digest state primed with a file's bytes (blocking pool).
asio::awaitable<Result<Sha>> primed_sha(asio::thread_pool& pool, fs::path path) {
    // The work owns a copy of the path, so it doesn't depend on the caller's variable while it
    // runs on another thread.
    auto work = [path]() -> Result<Sha> {
        Sha sha = new_sha();
        if (auto err = feed_file(path, sha.get())) return fail(AppError::io(*err));
        return sha;
    };
    auto done = co_await runtime::spawn_blocking(pool, std::move(work));
    if (!done) co_return fail(ErrorCode::internal, fmt::format("file check: {}", done.error().message));
    co_return std::move(*done);
}

// The partial file being written: bytes are batched on the task and written and hashed together
// on the blocking pool.
struct PartWriter {
    std::FILE* file = nullptr;
    Sha sha;  // null: the task has no digest
    std::string batch;

    // Covers the early returns of the download, which leave without closing the file themselves.
    // Bytes still in `batch` are not written here; whoever wants to keep them has to flush first.
    ~PartWriter() { close(); }
    void close() {
        if (file) std::fclose(file);
        file = nullptr;
    }
    asio::awaitable<Result<void>> flush(asio::thread_pool& pool) {
        if (batch.empty()) co_return Result<void>{};
        // The work uses this object from a pool thread. That holds because the task waits for the
        // result and doesn't touch the batch or the digest meanwhile.
        auto work = [this]() -> std::optional<std::string> {
            // Flushed to the file before it is hashed, so the digest covers only bytes whose write
            // succeeded.
            if (std::fwrite(batch.data(), 1, batch.size(), file) != batch.size() || std::fflush(file) != 0) {
                return std::string(std::strerror(errno));
            }
            if (sha) EVP_DigestUpdate(sha.get(), batch.data(), batch.size());
            return std::nullopt;
        };
        auto done = co_await runtime::spawn_blocking(pool, std::move(work));
        // Cleared only after the work has ended, since the work reads it, and also after a
        // failure, so the same bytes can't be written twice.
        batch.clear();
        if (!done) co_return fail(ErrorCode::internal, fmt::format("operation interrupted: {}", done.error().message));
        if (*done) co_return fail(AppError::io(**done));
        co_return Result<void>{};
    }
};

// Holds mostly references: client, pool, options and sink have to outlive the downloads that use
// it.
struct Ctx {
    const http::Client& client;
    asio::thread_pool& pool;
    const DownloadOptions& options;
    ProgressSink& sink;
    runtime::CancelToken cancel;
};

// Verifies the partial file and moves it into place; returns `written`. A file whose digest
// differs is deleted. When some of its bytes came from an earlier download (`earlier`: a resumed
// or already complete partial file) those may be what differs, so the answer is none and the
// caller fetches the whole file once more; a whole fresh file that differs is the host's, which
// no longer serves the file this version expects.
asio::awaitable<Result<std::optional<std::uint64_t>>> finish(Ctx& ctx, const FileTask& task, const fs::path& part,
                                                             Sha digest, std::uint64_t written, std::uint64_t done,
                                                             std::optional<std::uint64_t> total, bool earlier) {
    ctx.sink.report(LocalProgressState::verifying, done + written, total);
    // Without a digest the file goes straight to the rename. `download_all` lets such a task
    // through only when its size is known and small, and the size was compared before this point.
    if (task.sha256) {
        std::string got;
        // The digest gathered while writing is used if there is one. An empty one, as for a
        // partial file that was already complete, means that the file has to be read from disk.
        if (digest) {
            got = sha_hex(digest.get());
        } else {
            auto hashed = co_await download::hash_file(ctx.pool, part);
            if (!hashed) co_return fail(hashed.error());
            got = std::move(*hashed);
        }
        if (!same_digest(got, *task.sha256)) {
            // Deleted in both cases below: if it stayed, the next download would resume from bytes
            // that already failed the check.
            remove_quietly(part);
            if (earlier) {
                logger().warn("descărcare: {} continuat nu a trecut verificarea SHA-256; îl descarc din nou întreg",
                              task.dest.filename().string());
                co_return std::optional<std::uint64_t>{};
            }
            logger().warn("descărcare: {} de la server are alt SHA-256 ({}) decât cel așteptat",
                          task.dest.filename().string(), got);
            co_return fail(ErrorCode::provider, i18n::Phrase(kChanged));
        }
    }
    std::error_code ec;
    // The destination gets its name only after the checks, so an interrupted download leaves a
    // ".part" file and not a half-written model. Both names are in one folder, which makes this a
    // plain rename that replaces an older file.
    fs::rename(part, task.dest, ec);
    if (ec) co_return fail(AppError::io(ec.message()));
    co_return std::optional<std::uint64_t>(written);
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text has to be a number that fits 64 bits: "1000" gives 1000, while "1000x", "*"
    // and an empty text give none.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// The length of the whole file as the answer states it: the total of "Content-Range" for a
// partial answer, "Content-Length" for a whole one sent as it is (a compressed answer's length is
// not the file's). None when the answer does not say.
std::optional<std::uint64_t> announced_size(const http::Response& res, bool partial) {
    if (partial) {
        const auto range = res.header("Content-Range");
        if (!range) return std::nullopt;
        // From "bytes 500-999/1000" this takes 1000. The content length of such an answer would be
        // 500, just the part that was still to come. A total of "*" reads as unknown.
        const auto slash = range->rfind('/');
        if (slash == std::string::npos) return std::nullopt;
        return decimal(std::string_view(*range).substr(slash + 1));
    }
    const auto coding = res.header("Content-Encoding");
    if (coding && util::lower_ascii(util::trim(*coding)) != "identity") return std::nullopt;
    const auto length = res.header("Content-Length");
    return length ? decimal(*length) : std::nullopt;
}

asio::awaitable<Result<std::uint64_t>> download_one(Ctx& ctx, const FileTask& task, std::uint64_t done,
                                                    std::optional<std::uint64_t> total) {
    std::error_code ec;
    fs::create_directories(task.dest.parent_path(), ec);
    if (ec) co_return fail(AppError::io(ec.message()));
    const fs::path part = download::part_path(task.dest);
    std::uint64_t offset = 0;
    // Resumed only from a file of its own name: a part that shares its bytes with another name
    // (a backup made of links) or is a link is never appended to; it is fetched again whole into
    // a file made anew, and the other name keeps its bytes.
    if (const auto own = regular_file::open_own(part, O_RDONLY)) {
        // What is on disk already decides where the download goes on; without a usable partial
        // file it stays 0.
        offset = own->size_bytes();
    } else if (own.error() == regular_file::Own::shared) {
        logger().info("descărcare: {} început are și alt nume; îl descarc din nou întreg", part.filename().string());
    }
    // A partial file longer than the whole can't be the beginning of it, so it is dropped. One of
    // exactly the full size is kept, and the 416 branch below deals with it.
    if (task.size && offset > *task.size) {
        remove_quietly(part);
        offset = 0;
    }
    runtime::Clock& clock = clock_of(ctx.options);
    // The host serves a file of another length: nothing of it is kept.
    auto changed_size = [&task](std::uint64_t served) {
        // Reads `task.size` without a test, so it may be called only where the size is known. Both
        // calls check that first.
        logger().warn("descărcare: serverul dă {} cu {} octeți în loc de {}", task.dest.filename().string(), served,
                      *task.size);
        return fail(ErrorCode::provider, i18n::Phrase(kChangedSize, *task.size));
    };

    // Attempt 1 starts from zero: after a refused resume (416), or after a resumed file failed
    // its digest.
    for (int attempt = 0; attempt < 2; ++attempt) {
        http::Request req;
        req.url = task.url;
        // With 500 bytes present this asks for "bytes=500-", the rest from the 501st byte on. From
        // zero no range is sent, and the answer is the whole file.
        if (offset > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
        auto sending = runtime::bounded_wait(ctx.client.send(std::move(req)), std::nullopt, clock, ctx.cancel);
        auto sent = co_await std::move(sending);
        // No time limit is passed to this wait, so an ending without a value is reported as a
        // cancellation.
        if (sent.ended != runtime::Ended::value) co_return fail(download::cancelled());
        http::SendResult& result = *sent.value;
        if (!result) co_return fail(download::net_error(result.error));
        http::Response& res = *result.response;
        const auto status = res.status();

        bool append = false;
        // Only a 206 to a request that asked for a range continues the partial file. A server that
        // ignores the range answers 200 with the whole file, which then has to be written from the
        // start; appending it would repeat the first bytes.
        if (status == 206 && offset > 0) {
            append = true;
        } else if (status >= 200 && status < 300) {
            append = false;
        } else if (status == 404) {
            co_return fail(ErrorCode::provider, i18n::Phrase(kGone));
        } else if (status == 416 && attempt == 0 && offset > 0) {
            // With 1000 of 1000 bytes present the request asks for a range that starts past the
            // end, which a server refuses with 416. So this refusal can mean that nothing is
            // missing.
            if (task.size && *task.size == offset) {
                // The partial file is complete already: verify it without reading a body.
                auto finished = co_await finish(ctx, task, part, Sha{}, offset, done, total, true);
                if (!finished) co_return fail(finished.error());
                if (*finished) co_return **finished;
            }
            // Reached when the partial file has another length than expected, when no length is
            // known, or when the complete one failed its digest. The second attempt then asks for
            // the whole file.
            remove_quietly(part);
            offset = 0;
            continue;
        } else {
            co_return fail(ErrorCode::provider, i18n::Phrase(kStatus, status));
        }
        // Compared before the body is read, so a file of the wrong length costs no transfer. An
        // answer that states no length passes, and the bytes are counted as they arrive.
        if (const auto served = announced_size(res, append); served && task.size && *served != *task.size) {
            // A resume of a file the host no longer serves is worth nothing either.
            if (append) remove_quietly(part);
            co_return changed_size(*served);
        }

        PartWriter w;
        // Starts at the resumed length, because the comparisons with `task.size` are about the
        // whole file: 500 bytes present and 300 received make 800.
        std::uint64_t count = append ? offset : 0;
        if (task.sha256) {
            if (append) {
                // The digest has to cover the file from its first byte, so the bytes already on
                // disk are hashed before new ones are added.
                auto primed = co_await primed_sha(ctx.pool, part);
                if (!primed) co_return fail(primed.error());
                w.sha = std::move(*primed);
            } else {
                w.sha = new_sha();
            }
        }
        // Appended to only while it is still a file of its own name; else made anew.
        std::expected<regular_file::OpenFile, int> out = std::unexpected(EMLINK);
        // The initial error stays in place when a file to append to can't be opened any more, and
        // gives the message below its cause.
        if (!append) {
            out = regular_file::create_own(part);
        } else if (auto own = regular_file::open_own(part, O_WRONLY | O_APPEND)) {
            out = std::move(*own);
        }
        // The stream takes over the descriptor, which is why it is released from `out` right after
        // the check.
        if (out) w.file = ::fdopen(out->fd(), append ? "ab" : "wb");
        if (!w.file) {
            co_return fail(AppError::io(fmt::format("{}: {}", part.string(), std::strerror(out ? errno : out.error()))));
        }
        (void)out->release();

        ctx.sink.report(LocalProgressState::downloading, done + count, total);
        // The first report above goes out at once; the later ones are spaced from this moment.
        auto last_report = clock.now();
        std::optional<std::uint64_t> finished_bytes;  // set once the body ended and the file is verified
        for (;;) {
            // The stall limit applies to one chunk at a time. A slow download may take as long as
            // it needs, provided that bytes keep coming within the limit.
            auto reading = runtime::bounded_wait(res.next_chunk(), ctx.options.stall_limit, clock, ctx.cancel);
            auto got = co_await std::move(reading);
            if (got.ended != runtime::Ended::value) {
                // Keep what arrived: the next download resumes from it.
                auto kept = co_await w.flush(ctx.pool);
                (void)kept;
                // The result of the flush is ignored, because the stall or the cancellation is
                // what the user has to hear about. The partial file stays.
                w.close();
                if (got.ended == runtime::Ended::timed_out) co_return fail(ErrorCode::timeout, i18n::Phrase(kStalled));
                co_return fail(download::cancelled());
            }
            http::Chunk& chunk = *got.value;
            if (chunk.error) {
                // As after a stall, what has arrived is saved first, so that a lost connection
                // costs only the bytes that were still on their way.
                auto kept = co_await w.flush(ctx.pool);
                (void)kept;
                w.close();
                // A connection that closed before the announced length: the body came short.
                if (chunk.error->kind == http::ErrorKind::body && task.size && count < *task.size) {
                    co_return fail(ErrorCode::network, i18n::Phrase(kShort, count, *task.size));
                }
                co_return fail(download::net_error(*chunk.error));
            }
            // Neither an error nor data marks the end of the body. The last batch has to be
            // flushed before `finish`, because flushing is also what feeds the digest, and the
            // file is closed before it is renamed.
            if (!chunk.data) {
                auto flushed = co_await w.flush(ctx.pool);
                w.close();
                if (!flushed) co_return fail(flushed.error());
                // A body can end without an error and still be too short. The partial file is kept
                // for the next call, unlike one that grew too long.
                if (task.size && count < *task.size) {
                    co_return fail(ErrorCode::network, i18n::Phrase(kShort, count, *task.size));
                }
                auto finished = co_await finish(ctx, task, part, std::move(w.sha), count, done, total, append);
                if (!finished) co_return fail(finished.error());
                finished_bytes = *finished;
                break;
            }
            count += chunk.data->size();
            // Checked before the chunk joins the batch, so a host that sends without end is
            // stopped at the first byte too many. The partial file goes too, as its bytes belong
            // to another file.
            if (task.size && count > *task.size) {
                w.close();
                remove_quietly(part);
                co_return changed_size(count);
            }
            w.batch += *chunk.data;
            // A batch can exceed the limit by part of a chunk, because a chunk is added whole
            // before the size is tested.
            if (w.batch.size() >= kBatchBytes) {
                auto flushed = co_await w.flush(ctx.pool);
                if (!flushed) co_return fail(flushed.error());
            }
            const auto now = clock.now();
            // Limits how often the sink is called: many chunks can arrive between two reports.
            if (now - last_report >= ctx.options.report_every) {
                ctx.sink.report(LocalProgressState::downloading, done + count, total);
                last_report = now;
            }
        }
        if (finished_bytes) co_return *finished_bytes;
        // The next request has no range, so its file counts as fresh and `finish` answers with a
        // size or an error. A file is therefore fetched whole at most once more.
        offset = 0;  // a resumed file that failed its digest: once more, whole
    }
    co_return fail(ErrorCode::internal, "download: no attempt left");
}

}  // namespace

namespace download {

fs::path part_path(const fs::path& dest) {
    fs::path p = dest;
    // Appended to the full name and not put in place of the extension: "model.onnx" becomes
    // "model.onnx.part", so files that differ only in extension keep separate partial files.
    p += ".part";
    return p;
}

// An unknown size is refused; a size equal to the limit is accepted.
bool size_alone_suffices(std::optional<std::uint64_t> size) { return size && *size <= kUnverifiedLimit; }

std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high half of a byte comes first: 0xAF gives "af", and 0x05 keeps its zero as "05".
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
    return out;
}

AppError cancelled() { return AppError::make(ErrorCode::cancelled, i18n::Phrase(kCancelled)); }

AppError net_error(const http::Error& error) { return providers::http::transport_error(kModelServer.get(), error); }

Task<std::string> hash_file(asio::thread_pool& pool, fs::path path) {
    auto primed = co_await primed_sha(pool, std::move(path));
    if (!primed) co_return fail(primed.error());
    co_return sha_hex(primed->get());
}

Task<std::string> hash_open_file(asio::thread_pool& pool, std::shared_ptr<const regular_file::OpenFile> file,
                                 fs::path shown) {
    // The work shares ownership of the open file, so the descriptor stays valid until the hashing
    // has ended, whatever the caller does with its own copy.
    auto work = [file, shown]() -> Result<std::string> {
        auto os_error = [&](int err) { return fail(AppError::io(fmt::format("{}: {}", shown.string(), std::strerror(err)))); };
        // The descriptor may have been read before; without the rewind the digest would miss the
        // beginning.
        if (::lseek(file->fd(), 0, SEEK_SET) != 0) return os_error(errno);
        auto reader = regular_file::PieceReader::start(file->fd());
        if (!reader) return os_error(reader.error());
        Sha sha = new_sha();
        if (!sha) return fail(ErrorCode::internal, "sha256: no digest context");
        std::uint64_t total = 0;
        for (;;) {
            auto piece = reader->next();
            if (!piece && piece.error().kind == regular_file::CopyError::Kind::stalled) return fail(regular_file::stalled(shown));
            if (!piece) return os_error(piece.error().err);
            if (piece->empty()) break;
            total += piece->size();
            // An excess stops the reading at once, and a shortfall shows only after the end. With
            // 1000 bytes reported, the piece that reaches 1001 fails here and an end at 999 fails
            // below.
            if (total > file->size_bytes()) return fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(kSizeChangedReading)));
            EVP_DigestUpdate(sha.get(), piece->data(), piece->size());
        }
        if (total != file->size_bytes()) return fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(kSizeChangedReading)));
        return sha_hex(sha.get());
    };
    auto done = co_await runtime::spawn_blocking(pool, std::move(work));
    if (!done) co_return fail(ErrorCode::internal, fmt::format("file check: {}", done.error().message));
    co_return std::move(*done);
}

Task<void> download_all(const http::Client& client, asio::thread_pool& pool, std::vector<FileTask> tasks,
                        runtime::CancelToken cancel, ProgressSink& sink, DownloadOptions options) {
    // Refers to `options`, which is this coroutine's own copy and lives as long as it does.
    // Client, pool and sink belong to the caller and have to last until the end.
    Ctx ctx{client, pool, options, sink, cancel};
    std::optional<std::uint64_t> total = 0;
    for (const auto& t : tasks) {
        if (!t.size) {
            // One file of unknown size makes the sum meaningless, so progress is then reported
            // without a total.
            total.reset();
            break;
        }
        *total += *t.size;
    }
    std::uint64_t done = 0;
    // One rule for every file: without a digest only a small file of known size is taken, and
    // then only at that size.
    for (const auto& t : tasks) {
        // The whole list is tested before the first transfer, so one unverifiable file stops the
        // download before other files have been fetched.
        if (!t.sha256 && !size_alone_suffices(t.size)) {
            co_return fail(ErrorCode::provider, i18n::Phrase(kUnverifiable, t.dest.filename().string()));
        }
    }
    // What is still to fetch must fit, with the room the data disk keeps, before a byte comes: a
    // download that filled the disk would keep its part (it resumes) and the disk would read full.
    if (!tasks.empty()) {
        std::uint64_t remaining = 0;
        for (const auto& t : tasks) {
            // A file of unknown size is counted with the limit for unverified files, as an
            // estimate.
            const std::uint64_t size = t.size.value_or(kUnverifiedLimit);
            std::error_code ec;
            if (const auto there = fs::file_size(t.dest, ec); !ec && there == size) continue;
            const auto begun = fs::file_size(part_path(t.dest), ec);
            // Only the missing rest counts: of 100 bytes with 30 present, 70. A partial file of
            // 120 counts as 100, because `download_one` throws it away and starts again.
            remaining += !ec && begun <= size ? size - begun : size;
        }
        const fs::path folder = tasks.front().dest.parent_path();
        std::error_code ec;
        // An error is ignored here because `download_one` creates the folder again and reports the
        // failure.
        fs::create_directories(folder, ec);
        const fs::path data = options.data_folder.empty() ? folder : options.data_folder;
        if (auto room = db::room_for_file(folder, remaining, data); !room) {
            logger().warn("descărcare: fișierele nu au loc: le trebuie {} KiB, discul are {} KiB liberi",
                          room.error().needed >> 10, room.error().free >> 10);
            co_return fail(room.error().error());
        }
    }
    for (auto& t : tasks) {
        // Files that are already present involve no network wait that could notice a cancellation,
        // so it is also tested between files.
        if (cancel.cancelled()) co_return fail(cancelled());
        std::error_code ec;
        // Needs a known size; a task without one goes to `download_one` even when its file exists.
        if (t.size && fs::file_size(t.dest, ec) == *t.size && !ec) {
            // Present with the right length; with a digest it must also hash right, or it is
            // fetched again.
            bool present = true;
            if (t.sha256) {
                auto hashed = co_await hash_file(pool, t.dest);
                if (!hashed) co_return fail(hashed.error());
                present = same_digest(*hashed, *t.sha256);
                if (!present) {
                    logger().warn("descărcare: {} avea lungimea corectă, dar alt SHA-256; îl descarc din nou",
                                  t.dest.filename().string());
                    // Removed before the new download starts, so a failure there doesn't leave the
                    // wrong file under the final name.
                    remove_quietly(t.dest);
                }
            }
            if (present) {
                done += *t.size;
                sink.report(LocalProgressState::downloading, done, total);
                continue;
            }
        }
        auto one = co_await download_one(ctx, t, done, total);
        if (!one) co_return fail(one.error());
        // Adds the length of the whole file, resumed bytes included, so the progress of the next
        // file starts at the right place.
        done += *one;
    }
    co_return Result<void>{};
}

}  // namespace download

Result<void> check_downloadable(const LocalRuntime& runtime, const ModelSpec& spec) {
    auto soon = [&] { return fail(AppError::coming_soon(spec.ui_name())); };
    if (spec.coming_soon || spec.engine == LocalEngine::none) return soon();
    // Returns before the engine and the digests are looked at, so neither is required for this
    // engine.
    if (spec.engine == LocalEngine::ollama) return {};
    // Whisper files are used as they come; every other engine must be built in to prepare them.
    if (spec.engine != LocalEngine::whisper && !runtime.engine(spec.engine)) return soon();
    for (const auto& f : spec.files) {
        // The same rule as in `download_all`, applied before a download is offered.
        if (!f.sha256 && !download::size_alone_suffices(f.size)) return soon();
    }
    return {};
}

Result<std::vector<FileTask>> file_tasks(const LocalRuntime& runtime, const ModelSpec& spec) {
    auto dir = VT_TRY(runtime.model_dir(spec.id));
    // Whisper files are used as they come, so there is no prepared result to look for. For other
    // engines this hashes the prepared files, which takes time on large models.
    const bool prepared = spec.engine != LocalEngine::whisper && prepared_intact(dir);
    std::vector<FileTask> out;
    for (const auto& f : spec.files) {
        // Only these two names are skipped, as sources whose prepared result is intact. The other
        // files stay on the list, and `download_all` passes over those that are present and
        // correct.
        if (prepared && (f.name == "model.onnx" || f.name == "model.tar.bz2")) continue;
        FileTask t;
        t.url = specs::url_of(f);
        t.dest = dir / std::string(f.name);
        t.size = f.size;
        if (f.sha256) t.sha256 = std::string(*f.sha256);
        out.push_back(std::move(t));
    }
    // The shared phoneme archive is fetched only while its digest is pinned; otherwise the engine
    // installs the system's phoneme data (`EngineSlot::prepare_shared`).
    if (const auto a = espeak_archive(); spec.engine == LocalEngine::piper && a.sha256 && !runtime.espeak_ready()) {
        // Goes to the shared folder and not into the model's own.
        out.push_back(FileTask{specs::url_of(a), runtime.shared_dir() / std::string(a.name), a.size,
                               std::string(*a.sha256)});
    }
    return out;
}

Result<void> write_prepared_manifest(const fs::path& dir, const std::vector<std::string>& files) {
    json::Value m = json::Value::object();
    for (const auto& name : files) {
        // Only plain names are accepted, so an entry can't point outside the folder.
        // `prepared_intact` applies the same test when it reads them back.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            return fail(ErrorCode::internal, "prepared file name");
        }
        Sha sha = new_sha();
        // One unreadable file fails the whole manifest, and nothing is written. An empty list does
        // write one, but `prepared_intact` takes an empty manifest as not prepared.
        if (auto err = feed_file(dir / name, sha.get())) return fail(AppError::io(*err));
        m[name] = sha_hex(sha.get());
    }
    // Written beside it and renamed over it: never through another name of a file there.
    const fs::path path = dir / std::string(kManifest);
    if (auto written = regular_file::write_whole(path, json::dump(m)); !written) {
        return fail(regular_file::error_of(path, written.error()));
    }
    return {};
}

// Answers true only when the manifest names at least one file and each named file still hashes to
// its recorded digest. A missing or damaged manifest is not an error: it means that the sources
// are needed again.
bool prepared_intact(const fs::path& dir) {
    std::ifstream in(dir / std::string(kManifest), std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    auto m = json::parse_strict(text.str());
    if (!m || !m->is_object() || m->empty()) return false;
    for (auto it = m->begin(); it != m->end(); ++it) {
        if (!it.value().is_string()) return false;
        const std::string& name = it.key();
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
        Sha sha = new_sha();
        if (feed_file(dir / name, sha.get())) return false;
        if (!same_digest(sha_hex(sha.get()), it.value().get<std::string>())) return false;
    }
    return true;
}

Task<void> download_files(std::shared_ptr<LocalRuntime> rt, const ModelSpec& spec, runtime::CancelToken cancel,
                          ProgressSink& sink, DownloadOptions options) {
    const auto slot = rt->engine(spec.engine);
    // Runs before the file list is made, because the list asks whether the phoneme data is ready
    // and adds the archive if it isn't.
    if (slot && slot->prepare_shared) {
        auto install = slot->prepare_shared;
        auto shared = co_await runtime::spawn_blocking(rt->blocking(), std::move(install));
        if (!shared) {
            co_return fail(ErrorCode::internal, fmt::format("operation interrupted: {}", shared.error().message));
        }
        if (!*shared) co_return fail(shared->error());
    }
    // The file list hashes a prepared folder's files: on the blocking pool.
    auto list = [rt, &spec] { return file_tasks(*rt, spec); };
    auto listed = co_await runtime::spawn_blocking(rt->blocking(), std::move(list));
    if (!listed) co_return fail(ErrorCode::internal, fmt::format("operation interrupted: {}", listed.error().message));
    if (!*listed) co_return fail(listed->error());
    std::vector<FileTask> tasks = std::move(**listed);
    if (options.data_folder.empty()) options.data_folder = rt->data_folder();
    std::uint64_t sum = 0;
    // Unknown sizes count as 0, so the sum can be lower than the bytes transferred. It serves only
    // the closing report below.
    for (const auto& t : tasks) sum += t.size.value_or(0);

    auto transfer = download::download_all(rt->client(), rt->blocking(), std::move(tasks), cancel, sink, options);
    auto moved = co_await std::move(transfer);
    if (!moved) co_return fail(moved.error());
    sink.report(LocalProgressState::verifying, sum, sum);

    auto dir_r = rt->model_dir(spec.id);
    if (!dir_r) co_return fail(dir_r.error());
    const fs::path dir = *dir_r;
    std::optional<std::string> language;
    if (slot && slot->prepare) {
        // Works on a copy of the slot. The manifest comes after `prepare` because it hashes the
        // files which that step leaves behind; if either fails, no marker is written.
        auto prepare = [slot = *slot, dir]() -> Result<std::optional<std::string>> {
            auto lang = VT_TRY(slot.prepare(dir));
            if (slot.prepared_files) VT_CHECK(write_prepared_manifest(dir, slot.prepared_files(dir)));
            return lang;
        };
        auto prepared = co_await runtime::spawn_blocking(rt->blocking(), std::move(prepare));
        if (!prepared) co_return fail(ErrorCode::internal, fmt::format("operation interrupted: {}", prepared.error().message));
        if (!*prepared) co_return fail(prepared->error());
        language = std::move(**prepared);
    }

    models::LocalMarker marker;
    marker.id = std::string(spec.id);
    marker.kind = spec.kind;
    marker.engine = std::string(engine_text(spec.engine));
    marker.name = std::string(spec.name);
    // Measured after the preparation, so it states what the folder holds then and not what was
    // transferred.
    marker.size_bytes = dir_size(dir);
    marker.imported = false;
    marker.language = std::move(language);
    // Has to stay the last step: the marker is what makes a model count as installed, so a first
    // download that fails earlier leaves the model not installed.
    auto written = rt->write_marker(marker);
    if (!written) co_return fail(written.error());
    logger().info("descărcare: {} e gata", spec.id);
    co_return Result<void>{};
}

}  // namespace vortell::local_models
