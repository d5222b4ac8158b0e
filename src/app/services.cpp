/*
 * Builds every service on the one database connection passed in, and derives the backup directory
 * that the routes and the HTTP server share.
 */
#include "app/services.h"

#include "core/db.h"

namespace mirvel {

Services::Services(Db& db_ref, std::filesystem::path backup_dir_path, std::string credit_limit_mode)
    : db(db_ref),
      backup_dir(std::move(backup_dir_path)),
      item(db_ref),
      warehouse(db_ref),
      supplier(db_ref),
      customer(db_ref),
      unit(db_ref),
      employee(db_ref),
      fund_account(db_ref),
      document(db_ref, std::move(credit_limit_mode)),
      stock(db_ref),
      finance(db_ref),
      settlement(db_ref),
      report(db_ref),
      print_template(db_ref),
      cost_recalc(db_ref),
      setting(db_ref),
      user(db_ref) {}

std::filesystem::path Services::effective_backup_dir() const {
    // Computed on each call: a database at /srv/m/app.db with no backup_dir gives /srv/m/backups.
    return backup_dir.empty() ? db.path().parent_path() / "backups" : backup_dir;
}

ServerServices Services::for_server() { return ServerServices{db, user, setting, effective_backup_dir()}; }

} // namespace mirvel
