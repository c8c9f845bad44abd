// What every keldro-batch command shares: its error messages and finding a
// campaign's database.
#pragma once

#include <functional>
#include <string>

namespace campaign {

// Tells "keldro-batch: message" on standard error (after what standard
// output holds); returns `status`.
int fail(const std::string& message, int status = 1);

// Whether the campaign `root` has its database; `db_path` is set to it
// either way, for the message.
bool open_existing(const std::string& root, std::string& db_path);

class Db;
// Opens the database of the campaign `root` to read (as every reading
// command does: SQLite's side files are tidied when it closes) and calls `f`
// with it. Throws DbError with what with_database tells when it is missing
// or cannot be read.
void read_database(const std::string& root, const std::function<void(Db&)>& f);
// Opens the database of the campaign `root` to read and returns what `f`
// returns; status 1 with the message when it is missing or cannot be read.
int with_database(const std::string& root, const std::function<int(Db&)>& f);

}  // namespace campaign
