// Passwords out of every text the package shows: messages, exception chains,
// log lines and replies to other processes. One function hides them in each
// form a database URL or DSN carries them:
//
//   scheme://user:PASSWORD@host/db      the URL's user information, up to the
//                                       last "@" (an unencoded "@" in it too)
//   ...?password=PASSWORD&...           a query string's parameter
//   host=h password=PASSWORD            a keyword DSN (quoted or not)
//   'password': 'PASSWORD'              a mapping's text
//
// and, wherever they stand, the passwords of the store URLs this process
// was given (a driver quoting a piece of its connection string out of
// context). A hidden password reads "***".
#pragma once

#include "host/host.h"

#include <string>

namespace zq::secret_text {

// Remembers the passwords that `url_or_dsn` carries, so that mask() hides
// them in any text from now on.
void remember_passwords_of(const std::string &url_or_dsn);

// `text` with every password hidden.
std::string mask(const std::string &text);

// The same for a Python str (any other object: its str()).
nb::str mask(nb::handle text);

// A value about to be stored with every password hidden: a str masked, a
// list, tuple or dict (a JSON column's value) copied with every str inside
// it masked, anything else as it is. A value with nothing to hide is
// returned itself.
nb::object masked_value(nb::handle value);

// Hides passwords in place in `error` and every exception chained to it
// (cause and context): their string arguments and notes, so neither str()
// nor a formatted traceback shows one.
void mask_exception_chain(nb::handle error);

}  // namespace zq::secret_text
