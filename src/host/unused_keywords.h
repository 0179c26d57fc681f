// Further keywords that nothing uses. Scan classes' execute and the pipeline
// constructors take keywords beyond their own, so that callers can hand one
// set of shared arguments to many of them; a keyword that none of them reads
// is then dropped unseen, which turns a misspelt keyword into a silent run
// at its default. These helpers name such keywords in one warning per call,
// with the nearest known keyword.
#pragma once

#include "host/host.h"

#include <string>

namespace zq {

// While one lives on this thread, the keywords reaching scan classes and
// pipelines are our own code's (a Snapshot method handing on its arguments,
// which its own signature checked), not a user's: nothing is warned.
class KeywordsPassedOn {
public:
    KeywordsPassedOn();
    ~KeywordsPassedOn();
    KeywordsPassedOn(const KeywordsPassedOn &) = delete;
    KeywordsPassedOn &operator=(const KeywordsPassedOn &) = delete;

    static bool active();
};

// Adds to `accepted` the names `callable` takes by keyword, leaving out its
// first `skipped` (self, cls, the samples of a measure); false when it shows
// no signature (it then takes whatever it is given).
bool add_keyword_parameters(nb::handle callable, Py_ssize_t skipped, nb::set accepted);

// Adds the names that every __init__ of `klass` and of its bases takes by
// keyword (self left out); false as add_keyword_parameters.
bool add_constructor_keywords(nb::handle klass, nb::set accepted);

// The name of `known` (an iterable of names) nearest to `name` by difflib's
// ratio, at least 0.6; an invalid object when none is that near.
nb::object nearest_known_name(nb::handle name, nb::handle known);

// One UserWarning naming every keyword of `given` that is not in `known`,
// each with the nearest known name when one is near, and saying that they
// were ignored: "<callee>() ignored a keyword argument that nothing uses: ...".
// Nothing when every keyword is known or a KeywordsPassedOn is active.
void warn_unused_keywords(const std::string &callee, nb::dict given, nb::set known);

// The same keywords refused with a TypeError, as the interpreter refuses an
// unexpected keyword: "<callee>() got an unexpected keyword argument ...".
void refuse_unused_keywords(const std::string &callee, nb::dict given, nb::set known);

}  // namespace zq
