// The output tree of a campaign: staging folders inside OUTROOT, the lock
// that lets one run at a time work on a database, the names of a
// recording's output files, and writing files atomically.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "campaign/session/db.h"
#include "mseed/stored.h"

namespace campaign {

constexpr const char* kStagingFolder = ".keldro-staging";

// Creates `path` and its parents; "" or the reason it cannot.
std::string make_folders(const std::string& path);
// Removes a file or a folder with everything in it; missing is fine.
void remove_tree(const std::string& path);

// Removes the temporary files that a killed run left in `folder` and below
// (named as replace_file and the miniSEED writers name them,
// ".tmp.NAME.XXXXXX"), except below `skip` and those for which `keep` (given
// the path relative to `folder`) is true. Returns how many it removed.
int remove_temporaries(const std::string& folder, const std::string& skip,
                       const std::function<bool(const std::string&)>& keep = nullptr);

// Replaces `path` with `text` atomically (replace_file); "" or the reason.
std::string write_atomically(const std::string& path, const std::string& text);

// Takes the lock of one database's runs, waiting while another run holds it
// (after telling so on `notice`, and setting `*waited`). `shared` takes it
// along with other shared holders. Returns the open lock file, or -1 with
// `why` set; a stop signal ends the wait.
int lock_runs(const std::string& lock_path, const std::atomic<int>* stop, std::string& why,
              const std::string& notice, bool shared = false, bool* waited = nullptr);

// The miniSEED file a recording gets besides its CSS files, when asked for.
constexpr const char* kMseedSuffix = mseed::kRecordingSuffix;
// The suffix of a recording's wfdisc file.
constexpr const char* kWfdiscSuffix = ".wfdisk";

// File names a recording's outputs take in its folder: its wfdisc file, the
// dfile of each line and its miniSEED file (which may not be there).
std::vector<std::string> output_files(const std::string& stem, const std::vector<WfRow>& lines);
std::vector<std::string> output_files(const std::string& stem, const std::vector<wfdisc>& lines);

// The outputs a recording holds, as its row's `formats` ("css", "mseed" or
// "css,mseed") gives them: its wfdisc file always, its lines' sample files
// with css, its miniSEED file with mseed. A recording without css keeps its
// lines (and their dfile names) in its wfdisc file and the database, but its
// samples are only in its miniSEED file: no sample file of that name is
// ever written beside it, so that a CSS reader fails to open it rather than
// read other bytes.
std::vector<std::string> owned_files(const std::string& stem, const std::string& formats,
                                     const std::vector<wfdisc>& lines);
std::vector<std::string> owned_files(const std::string& stem, const std::string& formats,
                                     const std::vector<WfRow>& lines);
// Whether `formats` holds the CSS sample files, REC.mseed; and the text of both.
bool holds_css(const std::string& formats);
bool holds_mseed(const std::string& formats);
std::string formats_text(bool css, bool mseed);

// The first folder of `rel` (a path below `root`) that is a link, as a
// message, or "": outputs are never written through a link, which would
// lead out of OUTROOT.
std::string linked_folder(const std::string& root, const std::string& rel);

// The absolute path of an existing `path` with every link resolved, or ""
// when it does not exist.
std::string real_path(const std::string& path);

// Which file names in folders are recordings: those matching one of `match`
// (shell patterns, without regard to case; "*.rvd" when empty) and none of
// `exclude`, which also leaves out folders whose name it matches.
struct Patterns {
    std::vector<std::string> match, exclude;
};

// Whether `name` matches one of the shell patterns `globs`, without regard
// to case.
bool matches_any(const std::vector<std::string>& globs, const std::string& name);

// Whether a file name is that of a recording under `patterns`.
bool recording_name(const Patterns& patterns, const std::string& name);

// The absolute, lexically normal form of a path (symbolic links kept).
std::string absolute_path(const std::string& path);

// Output folder and stem of a relative recording path: "a/b/rec.rvd" gives
// "a/b" and "rec"; a file at the top gives ".".
void output_names(const std::string& rel, std::string& outdir, std::string& stem);

// The path of `name` in a recording's mirrored folder `outdir` ("." at the
// top) below `root`; relative to OUTROOT when `root` is ""; the folder itself
// when `name` is "".
std::string mirrored(const std::string& root, const std::string& outdir, const std::string& name = "");

}  // namespace campaign
