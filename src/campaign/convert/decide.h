// What a run does with one recording it finds, decided from its row in the
// database (if any), the file's state and the options alone.
#pragma once

#include <string>

#include "campaign/session/db.h"
#include "campaign/convert/staging.h"

namespace campaign {

enum class Verdict {
    skip,         // converted as it is: nothing to do
    refresh,      // the content converted, with a new modification time (or a change undone): the row is updated
    identify,     // its checksum is needed to decide: read it, then decide again
    convert,      // new, retried, or changed with --replace (or of another sample type with --replace)
    add_formats,  // converted, without an output asked for now: written from the campaign's own files
    changed,      // differs from what was converted, or an output of it is missing; --replace converts it again
    other_options,  // converted with options that give other outputs than this run's; --replace converts it again
    failed,       // cannot be read, or failed before and is not retried
    moved,        // the content of a converted recording whose path is gone, or is a copy's: that row takes this path
    duplicate,    // the content of a converted recording that stays where it is, or of a better one of this run
};

const char* verdict_name(Verdict v);

struct Facts {
    const RecRow* row = nullptr;  // the row of this path
    bool readable = true;         // a regular file whose state was read
    std::string why;              // why not
    FileState st;
    std::string xxh3;             // "" while not read
    std::string missing_output;   // an output file its row names that is not in the tree ("" for none)
    bool may_have_twin = false;   // a converted recording, or another one of this run, has its size and file name
    const RecRow* twin = nullptr; // a converted recording at another path with this content
    bool twin_present = false;    // whose path is still there
    bool takes_over = false;      // this path takes the twin's row: the twin's path is gone, or is a copy's and
                                  // this one is not, and no other path of this run is preferred to it
    bool earlier_twin = false;    // a preferred recording of this run has this content
    bool formats_held = true;     // the row holds every output this run asks for
    bool type_held = true;        // the row's samples are of the type this run asks for
    std::string other_options;    // how this run's options would change its outputs ("" for not at all)
};

struct Rules {
    bool replace = false;
    bool retry_failed = false;
    bool verify = false;
};

struct Decision {
    Verdict verdict;
    std::string message;  // for changed, failed, moved and duplicate
};

Decision decide(const Facts& f, const Rules& o);

}  // namespace campaign
