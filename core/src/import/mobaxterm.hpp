// MobaXterm's saved sessions (.mxtsessions, or the [Bookmarks] of MobaXterm.ini) as import
// candidates: one host per SSH session line. Forwards are not read from this format.
#pragma once
#include <string>

#include "import/record.hpp"

namespace kavrin::imports {

// Source "mobaxterm". A file that is not UTF-8 is read as Windows-1252, as MobaXterm writes it.
SessionImport mobaxterm_import(const std::string& path);

}  // namespace kavrin::imports
