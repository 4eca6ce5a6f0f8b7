// Pointing libssh's own imports elsewhere: the entries of its global offset table, through which
// libssh calls the C library and its own exported functions. Only libssh's table is written; every
// other object of the process (ours included) still calls the real functions. The read-ahead
// (ssh/readahead) and the sign-in pipelining (ssh/pipeline) change libssh's behaviour this way,
// each with its own switch and only on the series it was tested with.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kavrin::ssh::imports {

// Whether `version`, libssh's own text as ssh_version(0) gives it ("0.10.6/openssl/zlib"), is of
// the series (0.10) the hooks were tested with.
bool tested_libssh(std::string_view version);

struct Import {
  const char* name;  // the imported symbol, as libssh's relocations name it
  void* hook;        // what libssh calls instead
};

// Redirects the imports of the list, in order, once every one of them has been found (a hook placed
// alone might be bypassed by its partners); a slot that cannot be written stops there, leaving the
// earlier ones redirected, so list last what makes the others take effect. Answers the empty text,
// or why not ("it is not a loaded shared object", "its import of X was not found", "its import of
// X could not be redirected").
std::string redirect(Import* imports, size_t count);

}  // namespace kavrin::ssh::imports
