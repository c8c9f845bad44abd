// What every keldro-batch command shares: its error messages and finding a
// campaign's database.
#pragma once

#include <string>

namespace campaign {

// Tells "keldro-batch: message" on standard error (after what standard
// output holds); returns `status`.
int fail(const std::string& message, int status = 1);

// Whether the campaign `root` has its database; `db_path` is set to it
// either way, for the message.
bool open_existing(const std::string& root, std::string& db_path);

}  // namespace campaign
