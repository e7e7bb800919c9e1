#include "app/setup.h"

#include "app/folder_identity.h"
#include "app/log_impl.h"
#include "app/secret_index.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "db/agent_services.h"
#include "db/calls.h"
#include "db/db.h"
#include "db/key_repair.h"
#include "engine/audio/resources.h"
#include "engine/prompt/hints.h"
#include "engine/finish/stale_calls.h"
#include "languages/profiles.h"
#include "languages/voice_shelf.h"
#include "retention/cleanup.h"
#include "transfer/apply.h"
#include "transfer/journal.h"

namespace vortell::app {
namespace {

// What the vault of a start whose database could not give the folder's identity asks at each use:
// the identity again (made now where the disk has room), then that folder's vault. A damaged one,
// found meanwhile, is refused for the rest of the run without reading it again (as one found at
// the start is).
struct VaultReach {
    db::DbPtr db;
    VaultOpener open;
    bool damaged = false;

    Result<secrets::Secrets> operator()() {
        if (damaged) return fail(identity_damaged());
        auto id = folder_identity(*db);
        if (!id && id.error().code == ErrorCode::secrets) damaged = true;
        if (!id) return fail(damaged ? identity_damaged() : identity_unread(id.error()));
        logger().info("secrete: baza de date a dat identitatea dosarului; seiful lui se deschide");
        return open(*id);
    }
};

}  // namespace

Result<AppStatePtr> open_core(const AppPaths& paths, const VaultOpener& open_vault, AppStateOptions options) {
    VT_CHECK(create_folders(paths));
    // The files the application makes whole beside their names in the data folder (the disk's
    // reserve, the unsaved-ends file, the import's journal) and the recordings folder (a recording
    // an import moves in from another disk) leave a part there when a run is killed in the middle.
    const auto removed = regular_file::remove_parts(paths.data_dir) + regular_file::remove_parts(paths.recordings_dir);
    if (removed > 0) {
        logger().info("pornire: am șters {} fișiere începute și neterminate din dosarul datelor", removed);
    }
    // So does an import's safety copy, which would keep the room it was being made with.
    (void)transfer::remove_unfinished_safety_copies(paths.data_dir);
    // The program's own files, from the folder its entry set (main.cpp): where this run takes the
    // speech detector's model and the voices' library from.
    auto where = [](const std::optional<std::filesystem::path>& p) { return p ? p->string() : std::string("-"); };
    logger().info("pornire: resursele programului: modelul Silero {}, biblioteca sherpa-onnx {}",
                  where(engine::audio::bundled_model()), where(engine::audio::bundled_sherpa_library()));
    // The languages module reads the installed voices from the models folder. The migration that
    // gave automatic-language agents their profiles, and the agent store when it saves such an
    // agent, already need both, so they are in place before the database opens; so is the check
    // of the recognition vocabulary the store runs on every save.
    languages::set_models_dir(paths.models_dir);
    db::install_agent_services({
        .legacy_profiles =
            [](const models::AgentInput& input) {
                return languages::legacy_profiles(input, languages::VoiceShelf::installed());
            },
        .normalize_stt_hints = [](models::SttTuning& tuning) { return engine::stt_hints::normalize(tuning.vocabulary); },
    });
    // With the room kept for a full disk: a start on one opens, and reads.
    auto db = VT_TRY(db::Db::open(paths.db_path, {.reserve = paths.disk_reserve()}));
    const auto version = VT_TRY(db->schema_version());
    if (db->upgrade_waits()) {
        logger().info("db: inițializată la {} (schema v{} în copia din memorie; fișierul așteaptă loc pentru migrare)",
                      paths.db_path.string(), version);
    } else {
        logger().info("db: inițializată la {} (schema v{})", paths.db_path.string(), version);
    }
    // An import a crash cut short is finished (it had committed) or undone (it had not) before
    // anything reads the documents or the recordings.
    if (auto r = transfer::recover_import(*db, {paths.data_dir, paths.documents_dir, paths.recordings_dir}); !r) {
        logger().error("pornire: importul întrerupt nu a putut fi verificat: {}", r.error().text());
    }
    // A key or a reference a tool or an old backup stored damaged is repaired before anything
    // lists the rows (db/key_repair.h), so every row a list shows opens and deletes by the id it
    // gives, with what belongs to it. A repair the disk has no room for changes nothing, keeps
    // none of the disk's room and is made once there is room (db/db.h), the start going on
    // meanwhile; one that fails otherwise changes nothing either.
    auto repair = [](db::Conn& c) -> Result<void> {
        VT_CHECK(db::repair_damaged_keys(c));
        return {};
    };
    if (auto r = db->when_room("repararea cheilor deteriorate", repair); !r) {
        logger().error("pornire: cheile deteriorate nu au putut fi reparate: {}", r.error().text());
    }
    // Each data folder has its own vault in the keyring, named by the identity its database keeps.
    // Without one the vault reads nothing and says why on every use (and on every page that shows
    // keys): never a vault of some other identity, never masks of keys it cannot reach. A damaged
    // identity stays so for the run; one the database could not give or make (most often for room:
    // a full disk, a file that waits for its upgrade) is asked for again at each use of the vault,
    // and made by the room watch once there is room, the vault then reaching the folder's keys.
    std::optional<secrets::Secrets> opened;
    if (auto id = folder_identity(*db)) {
        opened = open_vault(*id);
    } else if (id.error().code == ErrorCode::secrets) {
        logger().error("secrete: seiful nu poate fi deschis: {}", id.error().text());
        opened = secrets::Secrets::unreadable([] { return identity_damaged(); });
    } else {
        logger().error("secrete: seiful nu poate fi deschis încă (se deschide când baza de date îi dă identitatea): {}",
                       id.error().text());
        if (auto r = db->when_room("identitatea seifului", make_folder_identity); !r) {
            logger().error("pornire: identitatea seifului nu a putut fi făcută: {}", r.error().text());
        }
        opened = secrets::Secrets::waiting(VaultReach{db, open_vault});
    }
    secrets::Secrets vault = std::move(*opened);
    auto state = VT_TRY(AppState::create(db, paths, vault, std::move(options)));
    // The interface language before anything stores a text for the owner to read: the error of
    // the calls closed below is written in it.
    i18n::set_app_lang(state->settings().language);
    // Calls a killed run left live keep what their recordings hold; calls whose end a full disk
    // kept from the database get it now (or as soon as there is room).
    state->call_writer = engine::CallWriter::start(db, {.unsaved_ends = paths.unsaved_ends()});
    const auto closed = VT_TRY(engine::close_stale_calls(*db, paths.recordings_dir, *state->call_writer));
    if (closed > 0) logger().warn("db: {} apeluri rămase „live” au fost închise ca eroare", closed);
    // The recordings of calls a killed run deleted between a step of a deletion and its files: no
    // call holds them any more (a live one of this run, later, is named by its row before its
    // recording is made).
    if (const auto orphans = retention::sweep_orphan_recordings(*db, paths.recordings_dir); orphans.files > 0) {
        logger().info("pornire: am șters {} înregistrări ale unor apeluri șterse ({} KiB)", orphans.files,
                      orphans.bytes >> 10);
    }
    // Copies of the vault handle share one vault: the state's copy sees this index too.
    vault.attach_index(std::make_shared<DbSecretIndex>(db));
    return state;
}

}  // namespace vortell::app
