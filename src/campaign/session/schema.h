// The schema of the campaign database, as numbered steps: the one place
// where its tables, indexes and triggers are made.
#pragma once

#include <span>

namespace campaign {

// Version of the schema this program writes (PRAGMA user_version): the
// number of the last step.
constexpr int kSchemaVersion = 10;

// One step: the SQL that brings a database from version - 1 to version.
struct SchemaStep {
    int version;
    const char* sql;
};

// Every step in order, from version 1 to kSchemaVersion. A new version
// appends a step; older files are brought up step by step on open.
std::span<const SchemaStep> schema_steps();

}  // namespace campaign
