// What an import would do, before anything is written: each agent, tool server, SIP account,
// number and document of the file with its action (add, update, same, conflict), the local rows
// a replace would remove, the keys included or missing, the local models and connections to set
// up again, and plain-language checks. The comparison runs inside one `Db::with`; the rest reads
// the vault's account names and the models list without the lock. Changes nothing.
//
// The helpers below are shared with the import (labels, counts, checks, the agents using a
// provider).
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "secrets/vault.h"
#include "transfer/load.h"

namespace vortell::transfer {

Result<TransferPreview> preview(db::Db& db, const secrets::Secrets& vault, const LocalModels& models, const Loaded& loaded);

std::string label(std::string_view table, const Row& row);
std::string account_label(std::string_view account, const Bundle& b);
std::vector<std::pair<std::string, std::string>> agents_using(const std::map<std::string, Rows>& tables,
                                                              std::string_view provider);
TransferCounts counts(const Bundle& b, const std::vector<StagedFile>& files);
std::vector<std::string> checks(const Bundle& b);
// The account names this computer's vault holds; empty when it cannot be read.
std::set<std::string> local_has(const secrets::Secrets& vault);

}  // namespace vortell::transfer
