// The verified backup every import takes after its checks found nothing and
// before it writes, tagged "pre-import-<kind>" or "pre-opening-<kind>". It
// holds the backup directory's lock while it copies, like every other
// backup. A failure stops the import before anything is written:
// "BACKUP_DIR_UNWRITABLE" or "BACKUP_FAILED", the message beginning with
// "导入前自动备份失败，已中止：". The file stays whatever the import does next;
// once it is verified, backups of its kind beyond the newest five are deleted
// (never the one a staged restore names).
#pragma once
#include <filesystem>
#include <string>

#include "backup/backup.h"
#include "importexport/master_kind.h"
#include "importexport/opening_kinds.h"

namespace mirvel {

class Db;

// `dir` empty: "backups" beside the database file.
BackupResult backup_before_import(Db& db, MasterKind kind, const std::filesystem::path& dir);
// The backup's file name.
std::string backup_before_import(Db& db, OpeningKind kind, const std::filesystem::path& dir);

} // namespace mirvel
