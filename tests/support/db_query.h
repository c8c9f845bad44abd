// Queries of a campaign database, for tests that look into keldro.sqlite.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// Every row of `sql` on the database `db`, each value as text ("NULL" for a
// null). A failing query is a test failure.
std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql);

}  // namespace e2e
