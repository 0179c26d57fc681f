// Passwords out of every text the package shows: messages, exception chains,
// log lines, replies to other processes and the rows the stores keep. One
// function hides them in each form a text carries them, reading the text
// once from start to end (no regular expression):
//
//   scheme://user:PASSWORD@host/db      the URL's user information, up to the
//                                       last "@" (an unencoded "@", a space
//                                       or a quote in it too)
//   ...?password=PASSWORD&...           a query string's parameter
//   host=h password=PASSWORD            a keyword DSN (quoted or not)
//   "password": "PASSWORD"  'pwd': 42   a mapping's text (JSON, a Python
//                                       repr, JSON inside a JSON string)
//   password => 'PASSWORD'  --password PASSWORD  <password>PASSWORD</password>
//                                       (an element's attributes too)
//
// and, wherever they stand, the passwords of the store URLs this process
// was given (a driver quoting a piece of its connection string out of
// context). A hidden password reads "***", written inside the token that
// held it: a quoted value keeps its quotes, a number becomes a quoted
// "***", so a JSON text stays JSON; in a text that is one JSON or Python
// literal, a hidden value stays inside the quoted text or bare token it
// begins in. The keys of a mapping are never masked (two keys that mask
// alike would become one).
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
// it masked and every text and number a secret's key names (a key ending
// in "password", "secret", ...) or a list's item after an option naming
// one ("--password") hidden, its keys kept; anything else as it
// is. A value with nothing to hide is returned itself.
nb::object masked_value(nb::handle value);

// Hides passwords in place in `error` and every exception chained to it
// (cause and context): their string arguments and notes, so neither str()
// nor a formatted traceback shows one.
void mask_exception_chain(nb::handle error);

}  // namespace zq::secret_text
