// What every keldro-batch command shares: its error messages and finding a
// campaign's database.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "campaign/session/db.h"

namespace campaign {

// Tells "keldro-batch: message" on standard error (after what standard
// output holds); returns `status`.
int fail(const std::string& message, int status = 1);

class Session;
struct SessionOptions;
// Opens the campaign `root` in a read session (session.h) and returns what
// `f` returns; the session's refusal or a database error is told, with its
// status.
int with_database(const std::string& root, const std::function<int(Db&)>& f);
int with_session(const SessionOptions& opt, const std::function<int(Session&)>& f);
// Opens a session and prints what opening told; nullptr, with the refusal
// told and `status` set, when it cannot be opened.
std::unique_ptr<Session> open_session(const SessionOptions& opt, int& status);
// The same for a read session of the campaign `root`.
std::unique_ptr<Session> open_read_session(const std::string& root, int& status);

// Puts a path (or a message naming one) into a JSON report under `key`.
// File names are bytes: one that is not UTF-8 is written with each byte
// outside a UTF-8 sequence as U+FFFD, and whole as `KEY_hex` (two hex digits
// a byte).
void put_text(nlohmann::json& obj, const std::string& key, const std::string& text);

// The name of a signal, "SIGINT".
std::string signal_name(int sig);

}  // namespace campaign
