/*
 * Brings a database from the schema version stored in it up to a wanted one. Each step's SQL is a
 * constant, in part assembled from table-body macros, and `kMigrations` lists the steps in version
 * order. `run_migrations` compares `user_version` with the target, turns foreign keys off, runs
 * each step in its own transaction together with the new version number, then restores the setting
 * and counts broken references. A macro is part of every step that uses it, so changing one alters
 * databases still to be migrated but not files already past those steps.
 */
#include "db/migrations.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/i18n.h"
#include "db/functions.h"
#include "db/log.h"
#include "db/stored_texts.h"
#include "db/text_bounds.h"

namespace vortell::db {
namespace {

// ---- table bodies shared by several migrations ------------------------------------------------
// Rebuilds keep the column order of the table they replace; the macros below are the bodies of
// tables that are created more than once.

#define VT_SIP_ACCOUNTS_BODY(KINDS)                                          \
    "(\n"                                                                    \
    "  id TEXT PRIMARY KEY,\n"                                               \
    "  kind TEXT NOT NULL CHECK (kind IN (" KINDS ")),\n"                    \
    "  label TEXT NOT NULL DEFAULT '',\n"                                    \
    "  enabled INTEGER NOT NULL DEFAULT 1,\n"                                \
    "  config TEXT NOT NULL DEFAULT '{}',\n"                                 \
    "  created_at INTEGER NOT NULL,\n"                                       \
    "  updated_at INTEGER NOT NULL\n"                                        \
    ")"

// The columns only, without parentheses or a final comma, so that k0002 can close the table right
// after them and VT_NUMBERS_BODY_V7 can add more. PROVIDERS is a single string literal holding the
// quoted SQL list; its commas are inside the literal, so the preprocessor sees one argument.
// Deleting an agent leaves its numbers with no agent, while deleting a SIP account deletes the
// numbers that point to it.
#define VT_NUMBERS_BODY_V2(PROVIDERS)                                                        \
    "  id TEXT PRIMARY KEY,\n"                                                               \
    "  provider TEXT NOT NULL DEFAULT 'twilio' CHECK (provider IN (" PROVIDERS ")),\n"       \
    "  sid TEXT NOT NULL UNIQUE,\n"                                                          \
    "  e164 TEXT NOT NULL,\n"                                                                \
    "  label TEXT NOT NULL DEFAULT '',\n"                                                    \
    "  agent_id TEXT REFERENCES agents(id) ON DELETE SET NULL,\n"                            \
    "  schedule TEXT NOT NULL DEFAULT '{}',\n"                                               \
    "  fallback_number TEXT,\n"                                                              \
    "  status TEXT NOT NULL DEFAULT 'unassigned' CHECK (status IN ('active', 'unassigned', 'error')),\n" \
    "  created_at INTEGER NOT NULL,\n"                                                       \
    "  updated_at INTEGER NOT NULL,\n"                                                       \
    "  route TEXT NOT NULL DEFAULT 'stream' CHECK (route IN ('stream', 'sip')),\n"           \
    "  sip_account_id TEXT REFERENCES sip_accounts(id) ON DELETE CASCADE"

// Unlike the V2 body this one brings its own parentheses. The three added columns stand in the
// order in which k0007 appends them, so a rebuilt table has the same column order as one that was
// only altered.
#define VT_NUMBERS_BODY_V7(PROVIDERS)                        \
    "(\n" VT_NUMBERS_BODY_V2(PROVIDERS) ",\n"                \
    "  forward_rules TEXT NOT NULL DEFAULT '{}',\n"          \
    "  last_forwarded_from TEXT,\n"                          \
    "  last_forwarded_at INTEGER\n"                          \
    ")"

// Used for both the INSERT and the SELECT of a rebuild, so each value lands in the column of its
// own name. A column left out here would not be copied: its rows would silently take the default
// or NULL, or the insert would fail where the column is NOT NULL without a default.
#define VT_NUMBERS_COLUMNS_V7                                                                  \
    "id, provider, sid, e164, label, agent_id, schedule, fallback_number, status, created_at, " \
    "updated_at, route, sip_account_id, forward_rules, last_forwarded_from, last_forwarded_at"

// The oldest number that starts with "+", or NULL when no row has one. In LIKE the "+" is an
// ordinary character and "%" matches any rest. The parentheses make it a scalar subquery, so it
// can stand as an argument of `caller_key(...)`.
#define VT_HOME_NUMBER "(SELECT e164 FROM numbers WHERE e164 LIKE '+%' ORDER BY created_at LIMIT 1)"

// `caller_key` is both a column and an SQL function of the program, so a connection without that
// function can't insert a call or change these three columns. The UPDATE inside each trigger sets
// only caller_key, which the second trigger's column list doesn't name, so neither one sets off
// the other. Both watch `calls` alone: a change in `numbers` recomputes no stored key by itself.
#define VT_CALLER_KEY_TRIGGERS                                                                  \
    "CREATE TRIGGER calls_caller_key_insert AFTER INSERT ON calls BEGIN\n"                     \
    "  UPDATE calls SET caller_key = caller_key(NEW.from_number, NEW.to_number, NEW.source, "  \
    VT_HOME_NUMBER ") WHERE id = NEW.id;\n"                                                   \
    "END;\n"                                                                                   \
    "CREATE TRIGGER calls_caller_key_update AFTER UPDATE OF from_number, to_number, source ON calls BEGIN\n" \
    "  UPDATE calls SET caller_key = caller_key(NEW.from_number, NEW.to_number, NEW.source, "  \
    VT_HOME_NUMBER ") WHERE id = NEW.id;\n"                                                   \
    "END;\n"

// Opens the parenthesis but doesn't close it: k0001 closes the table at once, while k0020 first
// adds the mcp_servers column that k0003 had appended. stt, llm and tts have no default, so every
// insert must name them; the other settings columns start as empty JSON.
#define VT_AGENTS_BODY(LANGUAGES)                                                         \
    "(\n"                                                                                 \
    "  id TEXT PRIMARY KEY,\n"                                                            \
    "  name TEXT NOT NULL,\n"                                                             \
    "  description TEXT NOT NULL DEFAULT '',\n"                                           \
    "  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused')),\n"   \
    "  color TEXT NOT NULL DEFAULT 'blue',\n"                                             \
    "  first_message TEXT NOT NULL DEFAULT '',\n"                                         \
    "  prompt TEXT NOT NULL DEFAULT '',\n"                                                \
    "  language TEXT NOT NULL DEFAULT 'ro-RO' CHECK (language IN (" LANGUAGES ")),\n"     \
    "  stt TEXT NOT NULL,\n"                                                              \
    "  llm TEXT NOT NULL,\n"                                                              \
    "  tts TEXT NOT NULL,\n"                                                              \
    "  fallback_local INTEGER NOT NULL DEFAULT 0,\n"                                      \
    "  tools TEXT NOT NULL DEFAULT '[]',\n"                                               \
    "  webhooks TEXT NOT NULL DEFAULT '{}',\n"                                            \
    "  advanced TEXT NOT NULL DEFAULT '{}',\n"                                            \
    "  privacy TEXT NOT NULL DEFAULT '{}',\n"                                             \
    "  knowledge_doc_ids TEXT NOT NULL DEFAULT '[]',\n"                                   \
    "  created_at INTEGER NOT NULL,\n"                                                    \
    "  updated_at INTEGER NOT NULL"

// Ends without a comma or parenthesis so that k0002 can append `trunk`. A call outlives its agent:
// agent_id becomes NULL when the agent is deleted, and agent_name keeps its text in the call's own
// row. mode may be NULL in spite of its CHECK, because SQLite rejects a row only when the
// condition is false, and a comparison with NULL is not false.
#define VT_CALLS_BODY_V1(SOURCES)                                                              \
    "  id TEXT PRIMARY KEY,\n"                                                                 \
    "  agent_id TEXT REFERENCES agents(id) ON DELETE SET NULL,\n"                              \
    "  agent_name TEXT NOT NULL DEFAULT '',\n"                                                 \
    "  source TEXT NOT NULL CHECK (source IN (" SOURCES ")),\n"                                \
    "  direction TEXT NOT NULL DEFAULT 'inbound' CHECK (direction IN ('inbound', 'outbound')),\n" \
    "  from_number TEXT,\n"                                                                    \
    "  to_number TEXT,\n"                                                                      \
    "  status TEXT NOT NULL CHECK (status IN ('live', 'resolved', 'transferred', 'error', 'hangup')),\n" \
    "  mode TEXT CHECK (mode IN ('hybrid', 'local', 'cloud')),\n"                              \
    "  engine TEXT,\n"                                                                         \
    "  started_at INTEGER NOT NULL,\n"                                                         \
    "  ended_at INTEGER,\n"                                                                    \
    "  duration_ms INTEGER,\n"                                                                 \
    "  cost_usd REAL,\n"                                                                       \
    "  recording_path TEXT,\n"                                                                 \
    "  summary TEXT,\n"                                                                        \
    "  extracted TEXT NOT NULL DEFAULT '[]',\n"                                                \
    "  error TEXT,\n"                                                                          \
    "  latency TEXT,\n"                                                                        \
    "  webhook_status TEXT"

// SQLite drops a table's indexes together with the table. k0002 therefore has to run these again
// after its rebuild of `calls`, and can use the same names because the old ones went with the old
// table.
#define VT_CALLS_INDEXES_V1                                                  \
    "CREATE INDEX calls_started_at ON calls(started_at DESC);\n"            \
    "CREATE INDEX calls_agent_id ON calls(agent_id);\n"                     \
    "CREATE INDEX calls_status ON calls(status);\n"

// k0001 and k0008 differ only in STATUSES within these columns; k0008 adds 'empty' to the list.
// The columns that k0006 appends are not here, so k0008 writes them out itself after this body.
#define VT_DOCUMENTS_BODY(STATUSES)                                                        \
    "  id TEXT PRIMARY KEY,\n"                                                             \
    "  name TEXT NOT NULL,\n"                                                              \
    "  kind TEXT NOT NULL CHECK (kind IN ('pdf', 'docx', 'txt', 'csv', 'md', 'url')),\n"   \
    "  source TEXT NOT NULL,\n"                                                            \
    "  size_bytes INTEGER,\n"                                                              \
    "  chunk_count INTEGER NOT NULL DEFAULT 0,\n"                                          \
    "  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN (" STATUSES ")),\n"         \
    "  progress REAL NOT NULL DEFAULT 0,\n"                                                \
    "  error TEXT,\n"                                                                      \
    "  created_at INTEGER NOT NULL,\n"                                                     \
    "  updated_at INTEGER NOT NULL"

// ---- the migrations -----------------------------------------------------------------------------

constexpr std::string_view k0001 =
    "CREATE TABLE agents " VT_AGENTS_BODY("'ro-RO', 'en-US', 'auto'") "\n);\n"
    "CREATE TABLE calls (\n" VT_CALLS_BODY_V1("'twilio', 'test_voice', 'test_chat'") "\n);\n"
    VT_CALLS_INDEXES_V1
    "CREATE TABLE call_turns (\n"
    "  call_id TEXT NOT NULL REFERENCES calls(id) ON DELETE CASCADE,\n"
    "  idx INTEGER NOT NULL,\n"
    "  role TEXT NOT NULL CHECK (role IN ('agent', 'caller', 'tool')),\n"
    "  text TEXT NOT NULL,\n"
    "  at_ms INTEGER NOT NULL,\n"
    "  meta TEXT NOT NULL DEFAULT '{}',\n"
    "  PRIMARY KEY (call_id, idx)\n"
    ");\n"
    "CREATE TABLE numbers (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  provider TEXT NOT NULL DEFAULT 'twilio' CHECK (provider IN ('twilio')),\n"
    "  sid TEXT NOT NULL UNIQUE,\n"
    "  e164 TEXT NOT NULL,\n"
    "  label TEXT NOT NULL DEFAULT '',\n"
    "  agent_id TEXT REFERENCES agents(id) ON DELETE SET NULL,\n"
    "  schedule TEXT NOT NULL DEFAULT '{}',\n"
    "  fallback_number TEXT,\n"
    "  status TEXT NOT NULL DEFAULT 'unassigned' CHECK (status IN ('active', 'unassigned', 'error')),\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE documents (\n" VT_DOCUMENTS_BODY("'pending', 'processing', 'indexed', 'error'") "\n);\n"
    "CREATE TABLE chunks (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,\n"
    "  idx INTEGER NOT NULL,\n"
    "  page INTEGER,\n"
    "  text TEXT NOT NULL,\n"
    "  embedding BLOB NOT NULL,\n"
    "  UNIQUE (doc_id, idx)\n"
    ");\n"
    "CREATE TABLE settings (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n";

// SQLite can't change a CHECK in place, so allowing the new provider and source means building a
// new table, copying the rows, dropping the old table and renaming. sip_accounts is created first
// because the new numbers table refers to it. The copy doesn't name the new columns: old numbers
// get route 'stream' and no SIP account, old calls a NULL trunk. call_turns refers to `calls` by
// name, so its rows belong to the renamed table afterwards, provided foreign keys are off during
// the drop.
constexpr std::string_view k0002 =
    "CREATE TABLE sip_accounts " VT_SIP_ACCOUNTS_BODY("'twilio', 'generic'") ";\n"
    "CREATE TABLE numbers_new (\n" VT_NUMBERS_BODY_V2("'twilio', 'sip'") "\n);\n"
    "INSERT INTO numbers_new (id, provider, sid, e164, label, agent_id, schedule, fallback_number, "
    "status, created_at, updated_at)\n"
    "  SELECT id, provider, sid, e164, label, agent_id, schedule, fallback_number, status, "
    "created_at, updated_at FROM numbers;\n"
    "DROP TABLE numbers;\n"
    "ALTER TABLE numbers_new RENAME TO numbers;\n"
    "CREATE TABLE calls_new (\n" VT_CALLS_BODY_V1("'twilio', 'sip', 'test_voice', 'test_chat'") ",\n"
    "  trunk TEXT\n"
    ");\n"
    "INSERT INTO calls_new (id, agent_id, agent_name, source, direction, from_number, to_number, "
    "status, mode, engine, started_at, ended_at, duration_ms, cost_usd, recording_path, summary, "
    "extracted, error, latency, webhook_status)\n"
    "  SELECT id, agent_id, agent_name, source, direction, from_number, to_number, status, mode, "
    "engine, started_at, ended_at, duration_ms, cost_usd, recording_path, summary, extracted, "
    "error, latency, webhook_status FROM calls;\n"
    "DROP TABLE calls;\n"
    "ALTER TABLE calls_new RENAME TO calls;\n"
    VT_CALLS_INDEXES_V1;

// The UNIQUE prefix is what finally keeps two servers from sharing one. The table and the new
// column of `agents` have the same name but hold different things: the servers themselves, and an
// agent's list of entries for them. SQLite accepts a NOT NULL column on a table with rows only
// when it has a default other than NULL, hence the '[]'.
constexpr std::string_view k0003 =
    "CREATE TABLE mcp_servers (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  prefix TEXT NOT NULL UNIQUE,\n"
    "  config TEXT NOT NULL DEFAULT '{}',\n"
    "  tools TEXT NOT NULL DEFAULT '[]',\n"
    "  tools_at INTEGER,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "ALTER TABLE agents ADD COLUMN mcp_servers TEXT NOT NULL DEFAULT '[]';\n";

// Only the old choice "after_start" moves; a later choice of it survives (the migration runs once).
constexpr std::string_view k0004 =
    "UPDATE agents SET advanced = json_set(advanced, '$.conversation.greeting_barge', 'always')\n"
    "  WHERE CASE WHEN json_valid(advanced)\n"
    "    THEN json_extract(advanced, '$.conversation.greeting_barge') IS 'after_start' ELSE 0 END;\n";

// The column is nullable and has no default, so calls stored before this step read NULL here.
constexpr std::string_view k0005 = "ALTER TABLE calls ADD COLUMN end_reason TEXT;\n";

// Agents' document lists become allowing rules on the documents that still exist.
constexpr std::string_view k0006 =
    "CREATE TABLE knowledge_folders (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  parent_id TEXT REFERENCES knowledge_folders(id) ON DELETE CASCADE,\n"
    "  name TEXT NOT NULL,\n"
    "  description TEXT NOT NULL DEFAULT '',\n"
    "  tags TEXT NOT NULL DEFAULT '[]',\n"
    "  active INTEGER NOT NULL DEFAULT 1,\n"
    "  all_agents INTEGER NOT NULL DEFAULT 0,\n"
    "  sort INTEGER NOT NULL DEFAULT 0,\n"
    "  deleted_at INTEGER,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_knowledge_folders_parent ON knowledge_folders(parent_id);\n"
    "ALTER TABLE documents ADD COLUMN folder_id TEXT REFERENCES knowledge_folders(id) ON DELETE SET NULL;\n"
    "ALTER TABLE documents ADD COLUMN description TEXT NOT NULL DEFAULT '';\n"
    "ALTER TABLE documents ADD COLUMN tags TEXT NOT NULL DEFAULT '[]';\n"
    "ALTER TABLE documents ADD COLUMN active INTEGER NOT NULL DEFAULT 1;\n"
    "ALTER TABLE documents ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE documents ADD COLUMN all_agents INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE documents ADD COLUMN sort INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE documents ADD COLUMN deleted_at INTEGER;\n"
    "ALTER TABLE documents ADD COLUMN modified_at INTEGER NOT NULL DEFAULT 0;\n"
    "CREATE INDEX idx_documents_folder ON documents(folder_id);\n"
    "ALTER TABLE chunks ADD COLUMN heading TEXT;\n"
    "CREATE TABLE doc_versions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,\n"
    "  content TEXT NOT NULL,\n"
    "  size_bytes INTEGER NOT NULL,\n"
    "  created_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_doc_versions_doc ON doc_versions(doc_id, created_at);\n"
    "CREATE TABLE knowledge_access (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,\n"
    "  folder_id TEXT REFERENCES knowledge_folders(id) ON DELETE CASCADE,\n"
    "  doc_id TEXT REFERENCES documents(id) ON DELETE CASCADE,\n"
    "  allow INTEGER NOT NULL DEFAULT 1,\n"
    "  CHECK ((folder_id IS NULL) <> (doc_id IS NULL))\n"
    ");\n"
    "CREATE INDEX idx_knowledge_access_agent ON knowledge_access(agent_id);\n"
    "INSERT OR IGNORE INTO knowledge_access (id, agent_id, folder_id, doc_id, allow)\n"
    "  SELECT a.id || ':' || d.id, a.id, NULL, d.id, 1\n"
    "  FROM agents a\n"
    "  JOIN json_each(CASE WHEN json_valid(a.knowledge_doc_ids) AND json_type(a.knowledge_doc_ids) = 'array'\n"
    "                      THEN a.knowledge_doc_ids ELSE '[]' END) j\n"
    "  JOIN documents d ON d.id = j.value AND j.type = 'text';\n"
    "UPDATE agents SET knowledge_doc_ids = '[]';\n"
    "UPDATE documents SET modified_at = updated_at;\n";

// The three columns of `numbers` are appended in the order VT_NUMBERS_BODY_V7 lists them, after
// those of the V2 body. Only forward_rules is NOT NULL, so it alone needs a default for the rows
// already there; the others start as NULL.
constexpr std::string_view k0007 =
    "ALTER TABLE calls ADD COLUMN forwarded_from TEXT;\n"
    "ALTER TABLE numbers ADD COLUMN forward_rules TEXT NOT NULL DEFAULT '{}';\n"
    "ALTER TABLE numbers ADD COLUMN last_forwarded_from TEXT;\n"
    "ALTER TABLE numbers ADD COLUMN last_forwarded_at INTEGER;\n";

// The eleven columns of VT_DOCUMENTS_BODY followed by the nine that k0006 added, in the order it
// added them. k0008 uses the list on both sides of its copy, so a document keeps its folder, tags,
// switches and trash time through the rebuild. The chunks, versions and access rules refer to
// `documents` by name and cascade on delete; they keep their rows only because foreign keys are
// off while the old table is dropped.
#define VT_DOCUMENTS_COLUMNS_V6                                                             \
    "id, name, kind, source, size_bytes, chunk_count, status, progress, error, created_at, " \
    "updated_at, folder_id, description, tags, active, pinned, all_agents, sort, deleted_at, "  \
    "modified_at"

// Documents that failed only for want of text go back to the queue and end "empty" or "indexed".
constexpr std::string_view k0008 =
    "CREATE TABLE documents_new (\n"
    VT_DOCUMENTS_BODY("'pending', 'processing', 'indexed', 'empty', 'error'") ",\n"
    "  folder_id TEXT REFERENCES knowledge_folders(id) ON DELETE SET NULL,\n"
    "  description TEXT NOT NULL DEFAULT '',\n"
    "  tags TEXT NOT NULL DEFAULT '[]',\n"
    "  active INTEGER NOT NULL DEFAULT 1,\n"
    "  pinned INTEGER NOT NULL DEFAULT 0,\n"
    "  all_agents INTEGER NOT NULL DEFAULT 0,\n"
    "  sort INTEGER NOT NULL DEFAULT 0,\n"
    "  deleted_at INTEGER,\n"
    "  modified_at INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "INSERT INTO documents_new (" VT_DOCUMENTS_COLUMNS_V6 ")\n"
    "  SELECT " VT_DOCUMENTS_COLUMNS_V6 " FROM documents;\n"
    "DROP TABLE documents;\n"
    "ALTER TABLE documents_new RENAME TO documents;\n"
    "CREATE INDEX idx_documents_folder ON documents(folder_id);\n"
    "UPDATE documents SET status = 'pending', progress = 0, error = NULL, chunk_count = 0\n"
    "  WHERE status = 'error' AND error = 'Documentul nu conține text.';\n";

// Both tables are temporary stages of the schema: k0010 turns their rows into runs and steps and
// then drops them, so a database that passes both steps ends with neither. They must still be
// created here, because k0010 reads them whether or not they hold rows. call_analysis has the call
// as its key and so keeps one row per call, while call_actions may hold many for a call, each with
// its own idem_key. A NULL review passes its CHECK.
constexpr std::string_view k0009 =
    "CREATE TABLE call_analysis (\n"
    "  call_id TEXT PRIMARY KEY REFERENCES calls(id) ON DELETE CASCADE,\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'done', 'error', 'skipped')),\n"
    "  agent TEXT,\n"
    "  provider TEXT,\n"
    "  model TEXT,\n"
    "  decision TEXT,\n"
    "  reason TEXT,\n"
    "  confidence REAL,\n"
    "  summary TEXT,\n"
    "  fields TEXT NOT NULL DEFAULT '[]',\n"
    "  vals TEXT NOT NULL DEFAULT '{}',\n"
    "  review TEXT CHECK (review IN ('pending', 'approved', 'rejected')),\n"
    "  review_note TEXT,\n"
    "  error TEXT,\n"
    "  dry INTEGER NOT NULL DEFAULT 0,\n"
    "  planned TEXT NOT NULL DEFAULT '[]',\n"
    "  repeat_done INTEGER NOT NULL DEFAULT 0,\n"
    "  hook_pending INTEGER NOT NULL DEFAULT 0,\n"
    "  started_at INTEGER,\n"
    "  finished_at INTEGER,\n"
    "  duration_ms INTEGER,\n"
    "  cost_usd REAL,\n"
    "  input_tokens INTEGER,\n"
    "  output_tokens INTEGER,\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_call_analysis_status ON call_analysis(status);\n"
    "CREATE INDEX idx_call_analysis_decision ON call_analysis(decision);\n"
    "CREATE TABLE call_actions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  call_id TEXT NOT NULL REFERENCES calls(id) ON DELETE CASCADE,\n"
    "  rule_id TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('webhook', 'mcp', 'notify')),\n"
    "  label TEXT NOT NULL DEFAULT '',\n"
    "  idem_key TEXT NOT NULL UNIQUE,\n"
    "  spec TEXT NOT NULL,\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'succeeded', 'failed')),\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  next_at INTEGER,\n"
    "  last_error TEXT,\n"
    "  status_code INTEGER,\n"
    "  response TEXT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER\n"
    ");\n"
    "CREATE INDEX idx_call_actions_due ON call_actions(status, next_at);\n"
    "CREATE INDEX idx_call_actions_call ON call_actions(call_id);\n";

// The primary key is left to the table that uses this body. server_id has no REFERENCES clause, so
// a step remains as history, with the server's name, after the server is deleted. The status list
// is wider than that of the old actions: k0010 files one that was 'running' as 'unknown', since
// its end was never recorded, and a 'pending' one as 'failed' with a sentence saying it didn't
// run. It numbers a call's actions from 0 by creation time, so three of them become idx 0, 1 and 2
// of run 1.
#define VT_AFTER_CALL_STEPS_BODY                                                                  \
    "  call_id TEXT NOT NULL REFERENCES calls(id) ON DELETE CASCADE,\n"                           \
    "  run INTEGER NOT NULL,\n"                                                                   \
    "  idx INTEGER NOT NULL,\n"                                                                   \
    "  server_id TEXT,\n"                                                                         \
    "  server_name TEXT NOT NULL DEFAULT '',\n"                                                   \
    "  tool TEXT NOT NULL,\n"                                                                     \
    "  args TEXT NOT NULL DEFAULT '{}',\n"                                                        \
    "  status TEXT NOT NULL CHECK (status IN ('running', 'succeeded', 'failed', 'refused', 'unknown', 'dry')),\n" \
    "  result TEXT,\n"                                                                            \
    "  started_at INTEGER NOT NULL,\n"                                                            \
    "  finished_at INTEGER"

// The analysis of a call becomes run 1; its actions become the run's steps.
constexpr std::string_view k0010 =
    "CREATE TABLE after_call_runs (\n"
    "  call_id TEXT PRIMARY KEY REFERENCES calls(id) ON DELETE CASCADE,\n"
    "  run INTEGER NOT NULL DEFAULT 1,\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'done', 'error', 'interrupted', 'skipped')),\n"
    "  agent TEXT,\n"
    "  dry INTEGER NOT NULL DEFAULT 0,\n"
    "  provider TEXT,\n"
    "  model TEXT,\n"
    "  answer TEXT,\n"
    "  error TEXT,\n"
    "  started_at INTEGER,\n"
    "  finished_at INTEGER,\n"
    "  duration_ms INTEGER,\n"
    "  cost_usd REAL,\n"
    "  input_tokens INTEGER,\n"
    "  output_tokens INTEGER,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_after_call_runs_status ON after_call_runs(status);\n"
    "CREATE TABLE after_call_steps (\n" VT_AFTER_CALL_STEPS_BODY ",\n"
    "  PRIMARY KEY (call_id, run, idx)\n"
    ");\n"
    "INSERT INTO after_call_runs (call_id, run, status, agent, dry, provider, model, answer, error, "
    "started_at, finished_at, duration_ms, cost_usd, input_tokens, output_tokens, updated_at)\n"
    "  SELECT call_id, 1,\n"
    "    CASE WHEN status IN ('pending', 'running') THEN 'interrupted' ELSE status END,\n"
    "    agent, dry, provider, model,\n"
    "    CASE WHEN decision IS NULL THEN NULL\n"
    "         WHEN reason IS NULL OR reason = '' THEN decision\n"
    "         ELSE decision || ' — ' || reason END,\n"
    "    CASE WHEN status IN ('pending', 'running')\n"
    "         THEN 'Rularea începută de versiunea anterioară nu s-a terminat: rulează din nou manual dacă e nevoie.'\n"
    "         ELSE error END,\n"
    "    started_at, finished_at, duration_ms, cost_usd, input_tokens, output_tokens, updated_at\n"
    "  FROM call_analysis;\n"
    "INSERT INTO after_call_steps (call_id, run, idx, server_id, server_name, tool, args, status, "
    "result, started_at, finished_at)\n"
    "  SELECT a.call_id, 1,\n"
    "    ROW_NUMBER() OVER (PARTITION BY a.call_id ORDER BY a.created_at, a.id) - 1,\n"
    "    json_extract(a.spec, '$.server_id'),\n"
    "    CASE a.kind WHEN 'mcp' THEN COALESCE(json_extract(a.spec, '$.server_name'), '')\n"
    "                WHEN 'webhook' THEN 'Webhook' ELSE 'Notificare' END,\n"
    "    CASE WHEN a.kind = 'mcp' THEN COALESCE(json_extract(a.spec, '$.tool'), a.label) ELSE a.label END,\n"
    "    CASE a.kind WHEN 'mcp' THEN COALESCE(a.spec -> '$.args', '{}')\n"
    "                WHEN 'webhook' THEN COALESCE(a.spec -> '$.body', '{}')\n"
    "                ELSE json_object('title', json_extract(a.spec, '$.title'),\n"
    "                                 'text', json_extract(a.spec, '$.text')) END,\n"
    "    CASE a.status WHEN 'succeeded' THEN 'succeeded' WHEN 'failed' THEN 'failed'\n"
    "                  WHEN 'running' THEN 'unknown' ELSE 'failed' END,\n"
    "    CASE a.status WHEN 'succeeded' THEN a.response\n"
    "                  WHEN 'pending' THEN 'Nu a mai rulat (versiunea anterioară a funcției).'\n"
    "                  ELSE COALESCE(a.last_error, a.response) END,\n"
    "    a.created_at, a.finished_at\n"
    "  FROM (SELECT id, call_id, kind, label, status, response, last_error, created_at, finished_at,\n"
    "               CASE WHEN json_valid(spec) THEN spec ELSE '{}' END AS spec\n"
    "        FROM call_actions) a\n"
    "  WHERE a.call_id IN (SELECT call_id FROM after_call_runs);\n"
    "DROP TABLE call_actions;\n"
    "DROP TABLE call_analysis;\n";

// Runs get a history: one row per (call, run), with the agent, the prompt and the limits.
constexpr std::string_view k0011 =
    "CREATE TABLE after_call_runs_new (\n"
    "  call_id TEXT NOT NULL REFERENCES calls(id) ON DELETE CASCADE,\n"
    "  run INTEGER NOT NULL,\n"
    "  agent_id TEXT,\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'done', 'error', 'interrupted', 'skipped')),\n"
    "  skip_reason TEXT,\n"
    "  agent TEXT,\n"
    "  dry INTEGER NOT NULL DEFAULT 0,\n"
    "  provider TEXT,\n"
    "  model TEXT,\n"
    "  answer TEXT,\n"
    "  error TEXT,\n"
    "  instructions TEXT,\n"
    "  tools TEXT,\n"
    "  prompt_system TEXT,\n"
    "  prompt_user TEXT,\n"
    "  limit_hit TEXT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  started_at INTEGER,\n"
    "  finished_at INTEGER,\n"
    "  duration_ms INTEGER,\n"
    "  cost_usd REAL,\n"
    "  input_tokens INTEGER,\n"
    "  output_tokens INTEGER,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (call_id, run)\n"
    ");\n"
    "INSERT INTO after_call_runs_new (call_id, run, agent_id, status, agent, dry, provider, model, "
    "answer, error, created_at, started_at, finished_at, duration_ms, cost_usd, input_tokens, "
    "output_tokens, updated_at)\n"
    "  SELECT r.call_id, r.run, (SELECT c.agent_id FROM calls c WHERE c.id = r.call_id), r.status,\n"
    "    r.agent, r.dry, r.provider, r.model, r.answer, r.error,\n"
    "    COALESCE(r.started_at, r.finished_at, r.updated_at), r.started_at, r.finished_at,\n"
    "    r.duration_ms, r.cost_usd, r.input_tokens, r.output_tokens, r.updated_at\n"
    "  FROM after_call_runs r;\n"
    "INSERT INTO after_call_runs_new (call_id, run, agent_id, status, error, created_at, started_at, "
    "finished_at, updated_at)\n"
    "  SELECT s.call_id, s.run, c.agent_id, 'done',\n"
    "    'Rulare dintr-o versiune anterioară: s-au păstrat doar instrumentele apelate.',\n"
    "    MIN(s.started_at), MIN(s.started_at),\n"
    "    MAX(COALESCE(s.finished_at, s.started_at)), MAX(COALESCE(s.finished_at, s.started_at))\n"
    "  FROM after_call_steps s JOIN calls c ON c.id = s.call_id\n"
    "  WHERE NOT EXISTS (SELECT 1 FROM after_call_runs r WHERE r.call_id = s.call_id AND r.run = s.run)\n"
    "  GROUP BY s.call_id, s.run;\n"
    "DROP TABLE after_call_runs;\n"
    "ALTER TABLE after_call_runs_new RENAME TO after_call_runs;\n"
    "CREATE INDEX idx_after_call_runs_status ON after_call_runs(status);\n"
    "CREATE INDEX idx_after_call_runs_agent ON after_call_runs(agent_id, created_at DESC, call_id DESC, run DESC);\n"
    "ALTER TABLE after_call_steps ADD COLUMN round INTEGER;\n"
    "CREATE TABLE after_call_rounds (\n"
    "  call_id TEXT NOT NULL REFERENCES calls(id) ON DELETE CASCADE,\n"
    "  run INTEGER NOT NULL,\n"
    "  idx INTEGER NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  text TEXT NOT NULL DEFAULT '',\n"
    "  reasoning TEXT,\n"
    "  reasoning_hidden INTEGER NOT NULL DEFAULT 0,\n"
    "  input_tokens INTEGER,\n"
    "  output_tokens INTEGER,\n"
    "  error TEXT,\n"
    "  PRIMARY KEY (call_id, run, idx)\n"
    ");\n";

// Applies to the table as k0011 rebuilt it, with one row per call and run. Runs from before this
// step have NULL, which is distinct from an empty list.
constexpr std::string_view k0012 = "ALTER TABLE after_call_runs ADD COLUMN warnings TEXT;\n";

// The order matters: the column must exist before it is filled, and filling it before the index
// exists lets the index be built once over finished values. The fill covers the calls already
// stored, and the triggers take over for later inserts and edits. The home number is the same for
// every row of the fill, as the subquery doesn't depend on the call. This is the first step that
// calls a function of the program, so `register_functions` must have run on the connection.
constexpr std::string_view k0013 =
    "ALTER TABLE calls ADD COLUMN caller_key TEXT;\n"
    "UPDATE calls SET caller_key = caller_key(from_number, to_number, source, " VT_HOME_NUMBER ");\n"
    "CREATE INDEX calls_caller_key ON calls(caller_key, started_at);\n"
    VT_CALLER_KEY_TRIGGERS;

// The default marks each run that already exists as not manual, and does the same for a later
// insert that doesn't name the column.
constexpr std::string_view k0014 =
    "ALTER TABLE after_call_runs ADD COLUMN manual INTEGER NOT NULL DEFAULT 0;\n";

// Serves reads of one agent's calls within a span of time or in time order, which calls_agent_id
// can only narrow to the agent. With agent_id first, the index doesn't help a search by time
// alone; calls_started_at is there for that.
constexpr std::string_view k0015 =
    "CREATE INDEX calls_agent_started ON calls(agent_id, started_at);\n";

// The triggers read `numbers`, so they go while it is rebuilt.
#define VT_CARRIER_MIGRATION(KINDS, PROVIDERS)                                              \
    "DROP TRIGGER IF EXISTS calls_caller_key_insert;\n"                                    \
    "DROP TRIGGER IF EXISTS calls_caller_key_update;\n"                                    \
    "CREATE TABLE sip_accounts_new " VT_SIP_ACCOUNTS_BODY(KINDS) ";\n"                     \
    "INSERT INTO sip_accounts_new (id, kind, label, enabled, config, created_at, updated_at)\n" \
    "  SELECT id, kind, label, enabled, config, created_at, updated_at FROM sip_accounts;\n" \
    "DROP TABLE sip_accounts;\n"                                                           \
    "ALTER TABLE sip_accounts_new RENAME TO sip_accounts;\n"                               \
    "CREATE TABLE numbers_new " VT_NUMBERS_BODY_V7(PROVIDERS) ";\n"                        \
    "INSERT INTO numbers_new (" VT_NUMBERS_COLUMNS_V7 ")\n"                                \
    "  SELECT " VT_NUMBERS_COLUMNS_V7 " FROM numbers;\n"                                   \
    "DROP TABLE numbers;\n"                                                                \
    "ALTER TABLE numbers_new RENAME TO numbers;\n" VT_CALLER_KEY_TRIGGERS

// The first list is for the kind of a SIP account, the second for the provider of a number; they
// aren't interchangeable, as accounts know 'generic' where numbers know 'sip'. Foreign keys must
// be off here: with them on, dropping sip_accounts counts as deleting its rows, and the cascade
// would take the numbers that belong to them. The triggers are created anew at the end, once
// `numbers` exists again under its own name.
constexpr std::string_view k0016 =
    VT_CARRIER_MIGRATION("'twilio', 'generic', 'telnyx'", "'twilio', 'sip', 'telnyx'");

// Repeats the whole rebuild to add one value to each list. A list must keep every value the
// earlier steps allowed: the copy checks each old row against the new CHECK, and a single row with
// a dropped value would fail the insert and with it the migration.
constexpr std::string_view k0017 = VT_CARRIER_MIGRATION(
    "'twilio', 'generic', 'telnyx', 'zadarma'", "'twilio', 'sip', 'telnyx', 'zadarma'");

// Numbers are shown once after the upgrade; a later choice survives.
constexpr std::string_view k0018 = "UPDATE settings SET value = 'false' WHERE key = 'mask_numbers';\n";

// One application time zone replaces the per-agent and per-schedule zones when they agreed.
constexpr std::string_view k0019 =
    "WITH zones AS (\n"
    "  SELECT DISTINCT trim(tz) AS z FROM (\n"
    "    SELECT json_extract(advanced, '$.timezone') AS tz FROM agents WHERE json_valid(advanced)\n"
    "    UNION ALL\n"
    "    SELECT json_extract(schedule, '$.timezone') AS tz FROM numbers WHERE json_valid(schedule))\n"
    "  WHERE tz IS NOT NULL AND trim(tz) <> '')\n"
    "INSERT INTO settings (key, value)\n"
    "  SELECT 'timezone', json_quote(z) FROM zones\n"
    "  WHERE (SELECT count(*) FROM zones) = 1 AND z <> 'Europe/Bucharest'\n"
    "    AND NOT EXISTS (SELECT 1 FROM settings WHERE key = 'timezone');\n"
    "UPDATE agents SET advanced = json_remove(advanced, '$.timezone')\n"
    "  WHERE CASE WHEN json_valid(advanced) THEN json_type(advanced, '$.timezone') IS NOT NULL ELSE 0 END;\n"
    "UPDATE numbers SET schedule = json_remove(schedule, '$.timezone')\n"
    "  WHERE CASE WHEN json_valid(schedule) THEN json_type(schedule, '$.timezone') IS NOT NULL ELSE 0 END;\n"
    "ALTER TABLE calls ADD COLUMN clock TEXT;\n";

// The columns of VT_AGENTS_BODY and then mcp_servers, which k0003 appended. The `languages` column
// must not be added to this list, because it doesn't exist until k0022, two steps after the copy
// that uses it.
#define VT_AGENTS_COLUMNS_V3                                                                \
    "id, name, description, status, color, first_message, prompt, language, stt, llm, tts, " \
    "fallback_local, tools, webhooks, advanced, privacy, knowledge_doc_ids, created_at, "      \
    "updated_at, mcp_servers"

// 'auto' stays in the list although k0021 does away with it: at this point agents may still hold
// it, and the copy would fail without it. Calls, numbers and access rules all refer to `agents`,
// so with foreign keys on the drop would clear the agent of every call and number and delete the
// access rules. No earlier step makes an index on `agents`, so there is none to create again.
constexpr std::string_view k0020 =
    "CREATE TABLE agents_new " VT_AGENTS_BODY("'ro-RO', 'en-US', 'it-IT', 'es-ES', 'auto'") ",\n"
    "  mcp_servers TEXT NOT NULL DEFAULT '[]'\n"
    ");\n"
    "INSERT INTO agents_new (" VT_AGENTS_COLUMNS_V3 ")\n"
    "  SELECT " VT_AGENTS_COLUMNS_V3 " FROM agents;\n"
    "DROP TABLE agents;\n"
    "ALTER TABLE agents_new RENAME TO agents;\n";

// "auto" agents become Romanian agents that switch languages.
constexpr std::string_view k0021 =
    "UPDATE agents SET advanced = '{}' WHERE language = 'auto' AND NOT json_valid(advanced);\n"
    "UPDATE agents SET language = 'ro-RO', advanced = json_set(advanced, '$.multilingual', json('true'))\n"
    "  WHERE language = 'auto';\n";

// The old switch becomes explicit language profiles.
constexpr std::string_view k0022 =
    "ALTER TABLE agents ADD COLUMN languages TEXT NOT NULL DEFAULT '[]';\n"
    "UPDATE agents SET languages = legacy_language_profiles(language, stt, tts, advanced)\n"
    "  WHERE CASE WHEN json_valid(advanced) THEN json_type(advanced, '$.multilingual') IS 'true' ELSE 0 END;\n"
    "UPDATE agents SET advanced = json_remove(advanced, '$.multilingual')\n"
    "  WHERE CASE WHEN json_valid(advanced) THEN json_type(advanced, '$.multilingual') IS NOT NULL ELSE 0 END;\n";

// Calls from before this step keep NULL in both columns, so a filter on a given outcome passes
// over them. IF NOT EXISTS lets the step succeed on a file that already has an index of this name.
constexpr std::string_view k0023 =
    "ALTER TABLE calls ADD COLUMN outcome TEXT;\n"
    "ALTER TABLE calls ADD COLUMN outcome_reason TEXT;\n"
    "CREATE INDEX IF NOT EXISTS idx_calls_outcome ON calls(outcome);\n";

// The call ids a carrier's webhook admitted, kept a day so a replayed request is refused after a
// restart too.
constexpr std::string_view k0024 =
    "CREATE TABLE seen_call_ids (\n"
    "  carrier TEXT NOT NULL,\n"
    "  call_id TEXT NOT NULL,\n"
    "  seen_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (carrier, call_id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX idx_seen_call_ids_seen_at ON seen_call_ids(seen_at);\n";

// Stored texts a previous version imported from a backup are made what this version writes: a
// damaged form the readable text it holds, no sentence longer than the system keeps
// (db/stored_texts.h). No table changes; a backup of this schema onwards carries such forms.
constexpr std::string_view k0025 = "";

// The turns' words (the caller's and the agent's lines, a tool's result), the summary and the
// fields of a call keep stored phrases from now on (their masks, a tool's sentences in every UI
// language): what they held is made the words this version keeps, so none reads as a stored
// phrase (db/stored_texts.h). No table changes; a backup of this schema onwards carries such forms.
constexpr std::string_view k0026 = "";

// Free texts (names, prompts, summaries, extracted values, turns, reasons) that a previous
// version imported from a backup are kept to the bounds this version's writers keep
// (db/text_bounds.h). No table changes.
constexpr std::string_view k0027 = "";

// Numbers, labels, addresses and the settings' texts join the bounded free texts; and every
// stored text is bounded once more as an import bounds it, the tool turns' forms among them:
// migration 27 left those to migration 25's pass, which ran before a previous version's import
// could bring longer ones (db/text_bounds.h, db/stored_texts.h). No table changes.
constexpr std::string_view k0028 = "";

// Runs as the second half of migration 28, inside its transaction. Stored forms are handled first
// and the free texts after them; if the first pass fails, the second doesn't run and the whole
// step is rolled back.
Result<void> bound_texts_as_imports_do(Conn& conn) {
    VT_CHECK(stored_texts::bound_every(conn));
    return text_bounds::bound_all(conn);
}

// The position is the version: entry 0 takes a file to version 1, entry 27 to version 28. Files
// remember only that number, so entries can't be reordered, removed or inserted in the middle; a
// new one goes at the end and the array's size grows with it. Later steps build on earlier ones,
// as k0010 reads the tables of k0009, and k0022 the switch that k0021 sets. The optional third
// member is a C++ function that runs after the SQL, in the same transaction. The names appear in
// the log and in error messages.
constexpr std::array<Migration, 28> kMigrations{{
    {"0001_init", k0001},
    {"0002_sip", k0002},
    {"0003_mcp", k0003},
    {"0004_greeting_barge_always", k0004},
    {"0005_end_reason", k0005},
    {"0006_knowledge_folders", k0006},
    {"0007_forwarded_calls", k0007},
    {"0008_doc_empty", k0008},
    {"0009_after_call", k0009},
    {"0010_after_call_agent", k0010},
    {"0011_after_call_history", k0011},
    {"0012_after_call_warnings", k0012},
    {"0013_caller_key", k0013},
    {"0014_after_call_manual", k0014},
    {"0015_calls_agent_started", k0015},
    {"0016_telnyx", k0016},
    {"0017_zadarma", k0017},
    {"0018_show_numbers", k0018},
    {"0019_app_timezone", k0019},
    {"0020_agent_language_es", k0020},
    {"0021_agent_multilingual", k0021},
    {"0022_agent_languages", k0022},
    {"0023_call_outcome", k0023},
    {"0024_seen_call_ids", k0024},
    {"0025_stored_texts", k0025, &stored_texts::bound_all},
    {"0026_stored_words", k0026, &stored_texts::keep_words},
    {"0027_bounded_texts", k0027, &text_bounds::bound_all},
    {"0028_bounded_labels", k0028, &bound_texts_as_imports_do},
}};

// The first placeholder takes the migration's name, the second the database's detail. A
// translation has to keep both, in that order, since the arguments are filled in by position.
constexpr i18n::Text kMigrationFailed{"Migrarea {} a eșuat: {}", "Migration {} failed: {}",
                                      "La migrazione {} non è riuscita: {}",
                                      "La migración {} ha fallado: {}"};
// The placeholder takes the number of references added by the migrations, not the total found in
// the file.
constexpr i18n::Text kInvalidReferences{
    "Migrarea a lăsat {} referințe invalide.", "The migration left {} invalid references.",
    "La migrazione ha lasciato {} riferimenti non validi.",
    "La migración ha dejado {} referencias no válidas."};

// The database's own words inside "Database error: {}".
std::string detail_of(const AppError& e) {
    // Messages of converted database errors end with the library's text after ": ".
    const auto pos = e.message.find(": ");
    // Cuts at the first ": " only, so a detail with colons of its own stays whole: "Database
    // error: no such table: calls" gives "no such table: calls". A message without the separator
    // is returned as it is.
    return pos == std::string::npos ? e.message : e.message.substr(pos + 2);
}

}  // namespace

// A view of the constant array above, which lives as long as the program, so the span never
// outlasts its data.
const std::span<const Migration> MIGRATIONS{kMigrations};

// Runs the steps after the file's version up to `target`. The connection must not be inside a
// transaction: each step begins its own, and SQLite ignores a change of `foreign_keys` while one
// is open. A failed step stops the run, but the steps before it stay committed, so a later call
// resumes at the one that failed. `for_room` may be null; otherwise it is set to false at the
// start and becomes true only if a step fails while the connection reports that it is out of room.
Result<void> run_migrations(Conn& conn, std::span<const Migration> list, std::uint32_t target, bool* for_room) {
    if (for_room != nullptr) *for_room = false;
    // A file at or above the target (also one a newer program wrote) is left as it is.
    const std::int64_t v = VT_TRY(conn.pragma_i64("user_version"));
    // A target beyond the list is cut to its length, so the loop can't index past the end: with 28
    // entries, a target of 40 means 28.
    const std::int64_t m = std::min<std::int64_t>(target, static_cast<std::int64_t>(list.size()));
    if (v >= m) return {};

    // References that named no row before the migrations (kept by the start-up repair, or left by
    // rows deleted in another program) are not the migrations' doing: only what they add fails them.
    const std::int64_t broken_before = VT_TRY(conn.query_i64("SELECT count(*) FROM pragma_foreign_key_check"));
    // Remembered so that a connection opened with the checks off gets them back off. It is read
    // before the next line changes it.
    const bool fk_was_on = VT_TRY(conn.pragma_i64("foreign_keys")) != 0;
    // SQLite treats the drop of a table as deleting its rows when foreign keys are on, which would
    // set off ON DELETE CASCADE and SET NULL in the tables that refer to it. In k0002 that would
    // empty call_turns. It has to happen before the first BEGIN, because inside a transaction the
    // statement has no effect.
    VT_CHECK(conn.exec("PRAGMA foreign_keys = OFF"));

    // Kept rather than returned at once, so that a failure still passes through the line that
    // turns foreign keys on again.
    std::optional<AppError> step_error;
    // `i` is the version the step leads to, one more than its index: a file at version 5 starts
    // with i = 6, which is list[5], "0006_knowledge_folders". A new file has version 0 and starts
    // with the first entry.
    for (std::int64_t i = v + 1; i <= m; ++i) {
        const Migration& mig = list[static_cast<std::size_t>(i - 1)];
        // The lambda gives VT_CHECK something to return from: an error ends this step only, not
        // `run_migrations`, which still has to roll back and restore the foreign keys.
        auto step = [&]() -> Result<void> {
            VT_CHECK(conn.exec("BEGIN DEFERRED"));
            VT_CHECK(conn.exec(mig.sql));
            // Runs before the version is written and before the commit, so if it fails, the SQL of
            // its migration is undone too.
            if (mig.then) VT_CHECK(mig.then(conn));
            VT_CHECK(conn.exec(fmt::format("PRAGMA user_version = {}", i)));
            VT_CHECK(conn.exec("COMMIT"));
            return {};
        }();
        if (!step) {
            // Asked before the rollback, while the failed step is still the last thing that ran on
            // the connection.
            if (for_room != nullptr) *for_room = conn.out_of_room();
            conn.rollback_quietly();
            step_error = AppError::make(ErrorCode::db,
                                        i18n::format(kMigrationFailed, mig.name, detail_of(step.error())));
            // The log line is Romanian whatever the interface language, while the error made above
            // follows the language in use.
            log().error("db: migrarea {} a eșuat: {}", mig.name, detail_of(step.error()));
            break;
        }
        // Reached only after COMMIT, so a line in the log means that the step is in the file.
        log().info("db: migrarea {} aplicată", mig.name);
    }

    if (fk_was_on) VT_CHECK(conn.exec("PRAGMA foreign_keys = ON"));
    // Comes before the count of references: after a failed step the caller learns which migration
    // failed, not what its unfinished series left behind.
    if (step_error) return fail(std::move(*step_error));

    const std::int64_t broken =
        VT_TRY(conn.query_i64("SELECT count(*) FROM pragma_foreign_key_check")) - broken_before;
    if (broken > 0) {
        return fail(AppError::make(ErrorCode::db, i18n::format(kInvalidReferences, broken)));
    }
    return {};
}

// Binds the runner to the program's own list; `run_migrations` takes the list as a parameter, so
// other lists can go through the same steps.
Result<void> migrate_to(Conn& conn, std::uint32_t target, bool* for_room) {
    return run_migrations(conn, MIGRATIONS, target, for_room);
}

// Builds an empty database in memory with the schema as it stood at `version`; 12, for example,
// stops before caller keys exist. A number above the last migration gives the newest schema. The
// database lives only as long as the returned connection.
Result<Conn> open_at_version(std::uint32_t version) {
    auto conn = VT_TRY(Conn::open(":memory:"));
    // Must come before the migrations: k0013 calls `caller_key` and k0022
    // `legacy_language_profiles`, and SQLite refuses a statement that names an unknown function
    // even when the table has no rows.
    VT_CHECK(register_functions(conn));
    VT_CHECK(migrate_to(conn, version));
    return conn;
}

}  // namespace vortell::db
