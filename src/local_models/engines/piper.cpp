/*
 * Prepares, selects and runs Piper voices. Preparation parses a voice's JSON configuration,
 * appends metadata to the ONNX network as raw protobuf bytes and writes a token table beside it;
 * the engine later loads those files. The espeak-ng phoneme data is shared by the voices and goes
 * through a staging folder, whether it comes from a zip or from a folder on the system. For
 * speech, the provider resolves a voice, checks the phoneme data and starts blocking work that
 * loads or reuses the voice and streams chunks as they are produced.
 */
#include "local_models/engines/piper.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/regular_file.h"
#include "core/util.h"
#include "db/room.h"
#include "local_models/engines/archive_impl.h"
#include "local_models/engines/log_impl.h"
#include "local_models/specs.h"
#include "providers/http.h"

namespace vortell::local_models::piper {

using i18n::Text;

namespace {

constexpr Text kNotSynthesized{"Piper nu a putut sintetiza textul.", "Piper couldn't synthesize the text.",
                               "Piper non è riuscito a sintetizzare il testo.", "Piper no ha podido sintetizar el texto."};
constexpr Text kBadConfig{"Fișierul de configurare al vocii Piper (.onnx.json) nu este valid: {}",
                          "The Piper voice configuration file (.onnx.json) is invalid: {}",
                          "Il file di configurazione della voce Piper (.onnx.json) non è valido: {}",
                          "El archivo de configuración de la voz Piper (.onnx.json) no es válido: {}"};
constexpr Text kOtherPhonemes{
    "Vocea Piper folosește alt sistem de foneme decât espeak; nu este suportată.",
    "The Piper voice uses a phoneme system other than espeak; it isn't supported.",
    "La voce Piper usa un sistema di fonemi diverso da espeak; non è supportata.",
    "La voz Piper usa un sistema de fonemas distinto de espeak; no es compatible."};
constexpr Text kNoEspeakVoice{"Configurația vocii Piper nu specifică vocea espeak.",
                              "The Piper voice configuration doesn't specify the espeak voice.",
                              "La configurazione della voce Piper non specifica la voce espeak.",
                              "La configuración de la voz Piper no especifica la voz de espeak."};
constexpr Text kTooSmall{"Fișierul ONNX al vocii este prea mic sau deteriorat.",
                         "The voice ONNX file is too small or damaged.",
                         "Il file ONNX della voce è troppo piccolo o danneggiato.",
                         "El archivo ONNX de la voz es demasiado pequeño o está dañado."};
constexpr Text kNotDownloaded{
    "Vocea Piper „{}” nu este descărcată. Descarc-o din Modele locale sau alege altă voce.",
    "The Piper voice “{}” isn't downloaded. Download it from Local models or choose another voice.",
    "La voce Piper «{}» non è scaricata. Scaricala da Modelli locali o scegli un'altra voce.",
    "La voz Piper «{}» no está descargada. Descárgala desde Modelos locales o elige otra voz."};
constexpr Text kNoVoice{"Nicio voce Piper descărcată. Descarcă „Mihai (română)” din Modele locale.",
                        "No Piper voice downloaded. Download “Mihai (Romanian)” from Local models.",
                        "Nessuna voce Piper scaricata. Scarica «Mihai (rumeno)» da Modelli locali.",
                        "No hay ninguna voz Piper descargada. Descarga «Mihai (rumano)» desde Modelos locales."};
constexpr Text kEspeakMissing{
    "Datele espeak-ng pentru vocile Piper lipsesc. Repară vocea din Modele locale (butonul Repară al vocii).",
    "The espeak-ng data for Piper voices is missing. Repair the voice in Local models (its Repair button).",
    "Mancano i dati espeak-ng per le voci Piper. Ripara la voce in Modelli locali (il suo pulsante Ripara).",
    "Faltan los datos de espeak-ng para las voces Piper. Repara la voz en Modelos locales (su botón Reparar)."};
constexpr Text kNotLoadable{
    "Vocea Piper nu a putut fi încărcată (fișiere lipsă sau deteriorate). Descarc-o din nou din Modele locale.",
    "The Piper voice couldn't be loaded (missing or damaged files). Download it again from Local models.",
    "Impossibile caricare la voce Piper (file mancanti o danneggiati). Scaricala di nuovo da Modelli locali.",
    "No se pudo cargar la voz Piper (archivos ausentes o dañados). Vuelve a descargarla desde Modelos locales."};
constexpr Text kEspeakDamaged{"Arhiva espeak-ng-data este deteriorată: {}",
                              "The espeak-ng-data archive is damaged: {}",
                              "L'archivio espeak-ng-data è danneggiato: {}",
                              "El archivo comprimido espeak-ng-data está dañado: {}"};
constexpr Text kEspeakIncomplete{"Arhiva espeak-ng-data nu conține datele așteptate.",
                                 "The espeak-ng-data archive doesn't contain the expected data.",
                                 "L'archivio espeak-ng-data non contiene i dati previsti.",
                                 "El archivo comprimido espeak-ng-data no contiene los datos esperados."};

constexpr Text kNoSystemEspeak{
    "Datele fonetice espeak-ng de care au nevoie vocile Piper nu sunt instalate pe acest calculator. Instalează "
    "pachetul espeak-ng-data (sudo apt install espeak-ng-data) și încearcă din nou.",
    "The espeak-ng phoneme data that Piper voices need isn't installed on this computer. Install the package "
    "espeak-ng-data (sudo apt install espeak-ng-data) and try again.",
    "I dati fonetici espeak-ng di cui hanno bisogno le voci Piper non sono installati su questo computer. Installa il "
    "pacchetto espeak-ng-data (sudo apt install espeak-ng-data) e riprova.",
    "Los datos fonéticos de espeak-ng que necesitan las voces Piper no están instalados en este ordenador. Instala el "
    "paquete espeak-ng-data (sudo apt install espeak-ng-data) e inténtalo de nuevo."};

// Two downloads or imports that find the data missing at the same time share one staging folder:
// one installs while the other waits, then finds it ready.
std::mutex espeak_install_mu;

// An empty file gives an empty string, not an error: only the input stream's bad state is tested,
// since inserting an empty buffer marks the output stream as failed.
Result<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(AppError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(AppError::io(fmt::format("{}: read failed", path.string())));
    return ss.str();
}

// Written beside it and renamed over it: never through another name of a file there.
Result<void> write_whole(const fs::path& path, std::string_view bytes) {
    if (auto written = regular_file::write_whole(path, bytes); !written) {
        return fail(regular_file::error_of(path, written.error()));
    }
    return {};
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "ă" is the
// bytes C4 83 and counts as 1; a letter followed by a combining mark counts as 2. The input is
// assumed to be valid UTF-8.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Protobuf's variable-length integer: seven bits per byte, lowest group first, with the high bit
// set while more follow. 300 gives AC 02: its low seven bits are 2C, plus 80, and then 300 >> 7 is
// 2.
void varint(std::uint64_t v, std::string& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

}  // namespace

AppError espeak_missing() { return AppError::make(ErrorCode::provider, i18n::Phrase(kEspeakMissing)); }

// ---- the configuration ---------------------------------------------------------------------

Result<PiperConfig> PiperConfig::parse(std::string_view text) {
    // `why` is the parser's or JSON library's own text and is not translated; only the sentence
    // around it is.
    auto bad = [](std::string_view why) { return fail(ErrorCode::invalid_input, i18n::Phrase(kBadConfig, why)); };
    // The ordered parser keeps the symbols in file order, which tokens_txt relies on for symbols
    // that share an id.
    auto parsed = json::parse_ordered(text);
    if (!parsed) return bad(parsed.error().message);
    const nlohmann::ordered_json& j = *parsed;
    PiperConfig c;
    // at() and get() throw on a missing key or a wrong type. The single catch below turns all of
    // these into one invalid_input error, so required fields need no checks of their own.
    try {
        if (!j.is_object()) return bad("not an object");
        const auto& audio = j.at("audio");
        c.sample_rate = audio.at("sample_rate").get<std::uint32_t>();
        // The contains() test has to come first, because operator[] on a const JSON object must
        // not be used with an absent key. An "espeak" object without "voice" throws and is
        // reported as a bad configuration; an absent or null "espeak" is reported by the check
        // after the try block.
        if (j.contains("espeak") && !j["espeak"].is_null()) c.espeak_voice = j["espeak"].at("voice").get<std::string>();
        if (j.contains("language") && j["language"].is_object()) {
            const auto& l = j["language"];
            if (l.contains("code") && !l["code"].is_null()) c.language_code = l["code"].get<std::string>();
            if (l.contains("name_english") && !l["name_english"].is_null()) {
                c.language_english = l["name_english"].get<std::string>();
            }
        }
        // An absent or null count keeps the default of the struct.
        if (j.contains("num_speakers") && !j["num_speakers"].is_null()) {
            c.num_speakers = j["num_speakers"].get<std::uint32_t>();
        }
        const auto& map = j.at("phoneme_id_map");
        if (!map.is_object()) return bad("phoneme_id_map is not an object");
        for (auto it = map.begin(); it != map.end(); ++it) {
            c.phoneme_id_map.emplace_back(it.key(), it.value().get<std::vector<std::int64_t>>());
        }
        if (j.contains("inference") && j["inference"].is_object()) {
            const auto& inf = j["inference"];
            // Absent and null both leave the value unset, so PiperEngine::get can tell "not given"
            // from a real 0 and apply its own default.
            auto opt = [&](const char* k, std::optional<float>& out) {
                if (inf.contains(k) && !inf[k].is_null()) out = inf[k].get<float>();
            };
            opt("noise_scale", c.noise_scale);
            opt("length_scale", c.length_scale);
            opt("noise_w", c.noise_w);
        }
        if (j.contains("phoneme_type") && !j["phoneme_type"].is_null()) {
            c.phoneme_type = j["phoneme_type"].get<std::string>();
        }
    } catch (const std::exception& e) {
        return bad(e.what());
    }
    // A missing phoneme_type is accepted as espeak. This check comes before the voice check, so a
    // voice built on another phoneme system gets the message that explains the real obstacle.
    if (c.phoneme_type && *c.phoneme_type != "espeak") return fail(ErrorCode::invalid_input, i18n::Phrase(kOtherPhonemes));
    if (!c.espeak_voice) return fail(ErrorCode::invalid_input, i18n::Phrase(kNoEspeakVoice));
    return c;
}

Result<PiperConfig> PiperConfig::read(const fs::path& path) {
    auto text = VT_TRY(read_whole(path));
    return parse(text);
}

// Builds the "symbol id" lines the engine reads, ordered by id: {"^": [1], "_": [0]} gives "_ 0"
// and then "^ 1". Symbols of more than one code point and symbols without ids are left out, and
// only the first id of a symbol is used.
std::string PiperConfig::tokens_txt() const {
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& [symbol, ids] : phoneme_id_map) {
        if (scalar_count(symbol) == 1 && !ids.empty()) rows.emplace_back(symbol, ids.front());
    }
    // The sort is stable so that equal ids keep the order of the configuration file and the output
    // is the same on each run.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string out;
    for (const auto& [symbol, id] : rows) out += fmt::format("{} {}\n", symbol, id);
    return out;
}

// These key and value pairs are embedded in the network by prepare_voice. Numbers are written as
// text because ONNX metadata values are strings, and a speaker count of 0 is written as "1".
std::vector<std::pair<std::string, std::string>> PiperConfig::sherpa_metadata() const {
    const std::string language = language_english && !language_english->empty() ? *language_english : "Unknown";
    return {{"model_type", "vits"},
            {"comment", "piper"},
            {"language", language},
            {"voice", espeak_voice.value_or("")},
            {"has_espeak", "1"},
            {"n_speakers", num_speakers <= 1 ? std::string("1") : std::to_string(num_speakers)},
            {"sample_rate", std::to_string(sample_rate)}};
}

// Writes one length-delimited protobuf field: the tag, the byte count, then the bytes. The tag is
// the field number times 8 plus wire type 2, so field 1 gives 0A and field 14 gives 72.
void len_field(std::uint32_t field, std::string_view bytes, std::string& out) {
    varint(static_cast<std::uint64_t>(field) * 8 + 2, out);
    varint(bytes.size(), out);
    out.append(bytes);
}

// Encodes each pair as an entry of field 14, metadata_props in the ONNX model message, with the
// key in field 1 and the value in field 2. ("comment", "piper") makes an inner message of 2 + 7 +
// 2 + 5 = 16 bytes, and 18 with the outer tag and length.
std::string metadata_props(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        std::string entry;
        len_field(1, k, entry);
        len_field(2, v, entry);
        len_field(14, entry, out);
    }
    return out;
}

// ---- preparation ---------------------------------------------------------------------------

std::vector<std::string> prepared_files() { return {"voice.onnx", "tokens.txt"}; }

// Turns the downloaded model.onnx and voice.onnx.json into the files named by prepared_files. The
// configuration is parsed first, so an unsupported voice is refused before anything is written.
Result<PiperConfig> prepare_voice(const fs::path& dir) {
    auto config = VT_TRY(PiperConfig::read(dir / "voice.onnx.json"));
    auto network = VT_TRY(read_whole(dir / "model.onnx"));
    // A size floor only: it catches empty files and short error pages, not damage inside a larger
    // file, which shows when the engine loads it.
    if (network.size() < 1024) return fail(ErrorCode::invalid_input, i18n::Phrase(kTooSmall));
    // Appending is enough: protobuf readers accept top-level fields in any order and add repeated
    // ones to the list, so the network never has to be parsed or rewritten.
    network += metadata_props(config.sherpa_metadata());
    // Beside the copy it replaces: the model folders are in the data folder, whose disk keeps
    // the room below which it reads full (db/room.h).
    if (auto room = db::room_for_file(dir, network.size(), dir); !room) return fail(room.error().error());
    VT_CHECK(write_whole(dir / "voice.onnx", network));
    VT_CHECK(write_whole(dir / "tokens.txt", config.tokens_txt()));
    std::error_code ec;
    // The source goes last, after both outputs are written, so a failure before this point can be
    // retried from the original. After success it is gone, and a second run would fail while
    // reading it.
    fs::remove(dir / "model.onnx", ec);
    if (ec) return fail(AppError::io(ec.message()));
    return config;
}

// ---- the shared phoneme data --------------------------------------------------------------

namespace {

// The complete data in "espeak-ng-data.tmp" becomes "espeak-ng-data", then the marker is written:
// an interruption in between leaves data that does not count as installed.
Result<void> install_staged_espeak(const fs::path& shared) {
    std::error_code ec;
    const fs::path final_dir = shared / "espeak-ng-data";
    // rename cannot replace a folder that has content, so the old data must go first. An error
    // here is not tested separately: if the folder remains, the rename fails and reports it.
    fs::remove_all(final_dir, ec);
    fs::rename(shared / "espeak-ng-data.tmp", final_dir, ec);
    if (ec) return fail(AppError::io(ec.message()));
    return write_whole(shared / ".espeak-ready", "ok");
}

}  // namespace

Result<void> extract_espeak(const fs::path& archive, const fs::path& shared) {
    namespace aio = archive_io;
    auto opened = aio::Reader::open(archive, aio::Kind::zip);
    if (!opened) {
        // Only a corrupt file is described as a damaged archive; a failure such as an unreadable
        // path keeps its own error.
        if (opened.error().code != ErrorCode::corrupt_file) return fail(opened.error());
        return fail(ErrorCode::io, i18n::Phrase(kEspeakDamaged, opened.error().said()));
    }
    auto& reader = **opened;
    // The directory is read before anything is written: a file that is no archive at all leaves
    // no staging folder behind.
    auto first = reader.next();
    if (!first) return fail(ErrorCode::io, i18n::Phrase(kEspeakDamaged, first.error().said()));

    const fs::path staging = shared / "espeak-ng-data.tmp";
    std::error_code ec;
    // Clears what an interrupted run left behind, so old files cannot mix with the new ones. The
    // installed folder is not touched until the whole archive has been unpacked.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return fail(AppError::io(ec.message()));
    std::optional<aio::Entry> entry = std::move(*first);
    while (entry) {
        // An entry whose path is refused as unsafe is skipped, and unpacking goes on with the next
        // one.
        if (auto rel = aio::safe_relative(entry->path)) {
            fs::path path = *rel;
            // The leading folder is optional in the archive: "espeak-ng-data/phontab" and
            // "phontab" both land at the root of the staging folder. The entry for the folder
            // itself leaves an empty path and is skipped.
            if (*path.begin() == "espeak-ng-data") {
                fs::path rest;
                for (auto it = std::next(path.begin()); it != path.end(); ++it) rest /= *it;
                path = rest;
            }
            // A trailing slash of either kind also marks a folder, in case the entry is not
            // flagged as one. Entries that are neither folder nor regular file are passed over.
            const bool dir = entry->directory || entry->path.ends_with('/') || entry->path.ends_with('\\');
            if (!path.empty()) {
                const fs::path target = staging / path;
                if (dir) {
                    VT_CHECK(aio::make_folders(staging, path));
                } else if (entry->regular) {
                    // The parent folders are made here as well, because an archive need not list a
                    // folder before its files.
                    VT_CHECK(aio::make_folders(staging, path.parent_path()));
                    if (auto err = reader.copy_to(target)) {
                        if (err->reading) return fail(ErrorCode::io, fmt::format("espeak-ng-data: {}", err->detail));
                        return fail(AppError::io(err->detail));
                    }
                }
            }
        }
        auto next = reader.next();
        if (!next) return fail(ErrorCode::io, fmt::format("espeak-ng-data: {}", next.error().message));
        entry = std::move(*next);
    }
    // Catches an archive that reads well but holds something else, including an empty one, for
    // which the loop never runs. "phontab" stands for the whole set.
    if (!fs::is_regular_file(staging / "phontab", ec)) return fail(ErrorCode::io, i18n::Phrase(kEspeakIncomplete));
    return install_staged_espeak(shared);
}

Result<void> ensure_espeak(const fs::path& shared, std::span<const fs::path> system_dirs) {
    // Held through the check and the copy, so a waiting caller repeats the check after the first
    // has finished and returns at once.
    std::lock_guard lock(espeak_install_mu);
    std::error_code ec;
    auto complete = [&](const fs::path& data) { return fs::is_regular_file(data / "phontab", ec); };
    // Needs both the marker and the data: the marker alone could outlive a deleted folder, and
    // data without a marker may come from an unfinished install.
    if (fs::exists(shared / ".espeak-ready", ec) && complete(shared / "espeak-ng-data")) return {};
    // The first complete folder wins, so the order of `system_dirs` is the order of preference.
    const auto source = std::find_if(system_dirs.begin(), system_dirs.end(), complete);
    if (source == system_dirs.end()) return fail(ErrorCode::provider, i18n::Phrase(kNoSystemEspeak));
    const fs::path staging = shared / "espeak-ng-data.tmp";
    // The copy below does not overwrite, so a leftover file in the staging folder would make it
    // fail. Only the parent is created next; the copy makes the staging folder itself.
    fs::remove_all(staging, ec);
    fs::create_directories(staging.parent_path(), ec);
    if (ec) return fail(AppError::io(ec.message()));
    // A copy, not a link: a package upgrade never changes the data under a voice that is speaking.
    // It keeps the room the data disk keeps (db/room.h), as every file of the models folder does.
    if (auto room = db::room_for_file(shared, dir_size(*source), shared); !room) return fail(room.error().error());
    fs::copy(*source, staging, fs::copy_options::recursive, ec);
    if (ec) return fail(AppError::io(fmt::format("{}: {}", source->string(), ec.message())));
    // Checks the copy, not the source, before it replaces the installed data.
    if (!complete(staging)) return fail(ErrorCode::io, i18n::Phrase(kEspeakIncomplete));
    VT_CHECK(install_staged_espeak(shared));
    engines_log().info("piper: datele fonetice espeak-ng au fost copiate din {}", source->string());
    return {};
}

// ---- choosing a voice ----------------------------------------------------------------------

Result<models::LocalMarker> resolve(const LocalRuntime& runtime, std::string_view requested,
                                    const std::optional<std::string>& language) {
    // Sorted by id so that the choice does not depend on the order in which the runtime lists the
    // voices.
    auto voices = runtime.ready_of("piper");
    std::sort(voices.begin(), voices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    const std::string id(util::trim(requested));
    // An explicit id must match exactly. There is no fallback to another voice, so a caller who
    // names a missing one gets an error and not an unexpected speaker.
    if (!id.empty()) {
        for (auto& v : voices) {
            if (v.id == id) return std::move(v);
        }
        return fail(ErrorCode::provider, i18n::Phrase(kNotDownloaded, id));
    }
    if (voices.empty()) return fail(ErrorCode::provider, i18n::Phrase(kNoVoice));
    // Three steps with a language given: a recommended catalogue voice that speaks it, any voice
    // that speaks it, then the first by id even though it speaks another language. Voices without
    // a recorded language never match in the first two steps.
    if (language) {
        const std::string want = providers::http::iso639_1(*language);
        auto speaks = [&](const models::LocalMarker& m) {
            return m.language && providers::http::iso639_1(*m.language) == want;
        };
        for (auto& v : voices) {
            const auto* s = specs::get(v.id);
            if (s && s->recommended && speaks(v)) return std::move(v);
        }
        for (auto& v : voices) {
            if (speaks(v)) return std::move(v);
        }
    }
    return std::move(voices.front());
}

std::string display_name(const models::LocalMarker& marker) {
    // An imported voice keeps the name from its marker, even if its id also exists in the
    // catalogue.
    if (!marker.imported) {
        if (const auto* s = specs::get(marker.id)) return s->ui_name();
    }
    return marker.name;
}

float calibrated_speed(float s) {
    static constexpr float kIn[] = {0.8f, 0.885f, 1.0f, 1.093f, 1.209f, 1.319f, 1.435f, 1.5f, 1.6f};
    static constexpr float kOut[] = {0.62f, 0.8f, 1.0f, 1.2f, 1.4f, 1.6f, 1.8f, 2.0f, 2.35f};
    if (s <= kIn[0]) return kOut[0];
    for (std::size_t i = 1; i < std::size(kIn); ++i) {
        if (kIn[i] >= s) {
            const float t = (s - kIn[i - 1]) / (kIn[i] - kIn[i - 1]);
            return kOut[i - 1] + t * (kOut[i] - kOut[i - 1]);
        }
    }
    return kOut[std::size(kOut) - 1];
}

// ---- the engine ----------------------------------------------------------------------------

Result<std::shared_ptr<PiperVoice>> PiperEngine::get(const fs::path& dir, const fs::path& espeak_dir) {
    {
        // The lock covers only the lookup, so a slow load does not block other voices. Two callers
        // can therefore load the same folder at once; the later one ends up in the map, and the
        // other keeps its own copy until it is done.
        std::lock_guard lk(mu_);
        if (auto it = voices_.find(dir); it != voices_.end()) return it->second;
    }
    auto config = VT_TRY(PiperConfig::read(dir / "voice.onnx.json"));
    // These strings back the raw pointers stored in the configuration and must stay alive until
    // create returns.
    const std::string model = tts::path_text(dir / "voice.onnx");
    const std::string tokens = tts::path_text(dir / "tokens.txt");
    const std::string data = tts::path_text(espeak_dir);
    tts::sherpa::Config c{};
    c.model.vits.model = model.c_str();
    c.model.vits.tokens = tokens.c_str();
    c.model.vits.data_dir = data.c_str();
    // Values from the voice's own configuration come first; the constants apply only where it
    // gives none.
    c.model.vits.noise_scale = config.noise_scale.value_or(0.667f);
    c.model.vits.noise_scale_w = config.noise_w.value_or(0.8f);
    c.model.vits.length_scale = config.length_scale.value_or(1.0f);
    c.model.num_threads = 2;
    const auto start = std::chrono::steady_clock::now();
    auto engine = VT_TRY(tts::TtsEngine::create(c, AppError::make(ErrorCode::provider, i18n::Phrase(kNotLoadable))));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    engines_log().info("piper: {} încărcată în {} ms", dir.string(), ms.count());
    auto voice = std::make_shared<PiperVoice>(dir, std::move(engine));
    std::lock_guard lk(mu_);
    voices_[dir] = voice;
    return voice;
}

std::vector<fs::path> PiperEngine::loaded_dirs() const {
    std::lock_guard lk(mu_);
    std::vector<fs::path> out;
    for (const auto& [dir, _] : voices_) out.push_back(dir);
    return out;
}

void PiperEngine::unload(const fs::path& dir) {
    std::shared_ptr<PiperVoice> dropped;  // freed after the lock
    std::lock_guard lk(mu_);
    // Only the cache's reference is dropped. A synthesis that already holds the voice runs to its
    // end, and the memory is released with the last holder. An unknown folder is ignored.
    if (auto it = voices_.find(dir); it != voices_.end()) {
        dropped = std::move(it->second);
        voices_.erase(it);
    }
}

Result<std::uint64_t> PiperVoice::synthesize(const std::string& text, tts::AudioSink& sink, float engine_speed) {
    std::uint64_t sent = 0;
    bool alive = true;
    const std::uint32_t rate = engine_->sample_rate();
    // Called with each chunk as the engine produces it. Returning false asks it to stop, and
    // `alive` remembers the refusal so that later calls send nothing more.
    auto on_chunk = [&](std::span<const float> samples) {
        if (!alive) return false;
        sent += samples.size();
        if (!sink.send(providers::AudioPcm16{tts::to_i16(samples), rate})) {
            alive = false;
            return false;
        }
        return true;
    };
    auto whole = engine_->generate(text, 0, engine_speed, std::nullopt, on_chunk);
    // Tested before the result, because a run stopped by a departed listener is not a synthesis
    // error.
    if (!alive) return sent;
    if (!whole) return fail(ErrorCode::provider, i18n::Phrase(kNotSynthesized));
    // Sends whatever the callback did not deliver. If the whole has 10000 samples and the chunks
    // covered 8000, the last 2000 follow here; if there were no chunks, everything does.
    if (whole->size() > sent) {
        std::vector<std::int16_t> rest(whole->begin() + static_cast<std::ptrdiff_t>(sent), whole->end());
        (void)sink.send(providers::AudioPcm16{std::move(rest), rate});
    }
    return std::max<std::uint64_t>(whole->size(), sent);
}

// ---- the provider --------------------------------------------------------------------------

providers::Task<providers::AudioStream> LocalPiper::synthesize(std::string_view text,
                                                              const providers::TtsOptions& options) {
    // A blank model in the options falls back to the provider's configured voice. If that is blank
    // too, resolve chooses by language.
    const std::string requested = util::trim(options.model).empty() ? model_id_ : options.model;
    auto voice = resolve(*runtime_, requested, options.language);
    if (!voice) co_return fail(voice.error());
    if (!runtime_->espeak_ready()) co_return fail(espeak_missing());
    auto dir = runtime_->model_dir(voice->id);
    if (!dir) co_return fail(dir.error());
    const fs::path espeak = runtime_->shared_dir() / "espeak-ng-data";
    // The speed is bounded first, then calibrated, so the bounds apply to what the user asked for
    // and not to the engine's scale.
    const float speed = calibrated_speed(tts::bounded_speed(speed_));
    // Everything is captured by value because the work runs after this coroutine may have ended;
    // `text` is a view and is copied into `spoken`.
    auto work = [engine = engine_, runtime = runtime_, dir = *dir, espeak, id = voice->id,
                 spoken = std::string(util::trim(text)), speed](tts::AudioSink& sink) {
        auto loaded = engine->get(dir, espeak);
        if (!loaded) return sink.fail(loaded.error());
        // Timing starts after the voice is loaded, so a slow first load does not distort the
        // recorded speed.
        const auto start = std::chrono::steady_clock::now();
        auto n = (*loaded)->synthesize(spoken, sink, speed);
        if (!n) return sink.fail(n.error());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Samples to milliseconds: 33075 samples at 22050 Hz give 1500. When the listener left
        // early, `*n` counts only what was produced until then, so the ratio still compares like
        // with like.
        runtime->record_rtf(id, static_cast<std::uint64_t>(ms.count()), *n * 1000 / (*loaded)->sample_rate());
    };
    auto ex = co_await boost::asio::this_coro::executor;
    co_return tts::start_stream(ex, runtime_->blocking(), std::move(work));
}

providers::Task<std::vector<providers::VoiceOption>> LocalPiper::list_voices(std::optional<std::string>) {
    std::vector<providers::VoiceOption> out;
    auto voices = runtime_->ready_of("piper");
    // Sorted as in resolve, so the first voice listed is also its last-resort choice. Only
    // downloaded voices appear, and the filter argument is ignored.
    std::sort(voices.begin(), voices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& v : voices) {
        out.push_back(providers::VoiceOption{v.id, display_name(v), v.language, std::nullopt, std::nullopt});
    }
    co_return out;
}

providers::Task<std::vector<providers::ModelOption>> LocalPiper::list_models() {
    std::vector<providers::ModelOption> out;
    auto voices = runtime_->ready_of("piper");
    std::sort(voices.begin(), voices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& v : voices) {
        // Each voice is its own model here, so the ids equal those of list_voices, and either one
        // can be passed back as the model option.
        out.push_back(providers::ModelOption{v.id, display_name(v), v.language, providers::ModelSource::static_list});
    }
    co_return out;
}

}  // namespace vortell::local_models::piper
