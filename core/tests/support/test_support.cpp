/*
 * Provides the runtime that the tests' coroutines run on, temporary folders that delete
 * themselves, and reading and writing of whole files as raw bytes. Creating a folder throws on
 * failure, while its clean-up ignores file-system errors.
 */
#include "test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace kavrin::testing {

Runtime& runtime() {
  // Built once, on the first call, and never deleted, so it stays valid even for destructors that
  // run at process exit.
  static Runtime* rt = [] {
    auto* r = new Runtime(4, 8);
    Runtime::install(r);
    return r;
  }();
  return *rt;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // Errors land in ec, because throwing from a destructor would end the test binary.
  std::error_code ec;
  // Restore write access first: some tests make folders read-only.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec); !ec && it != decltype(it)(); ++it) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kavrin::testing
