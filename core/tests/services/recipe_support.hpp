// Shared by the recipe suites: the message of a refusal, and recipes folders pointed at through the
// two process-wide settings for the length of a test.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "../support/test_support.hpp"
#include "base/error.hpp"
#include "services/recipe_dirs.hpp"

namespace kavrin::testing {

// The message of the CoreError `fn` throws, with its kind; "" and a failure when nothing is thrown.
inline std::string refusal(const std::function<void()>& fn, ErrorKind kind = ErrorKind::Invalid) {
  try {
    fn();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), kind) << e.message();
    return e.message();
  }
  ADD_FAILURE() << "no refusal";
  return "";
}

// A temporary recipes folder named in both settings; the settings point at nothing afterwards.
class RecipesFolder {
 public:
  RecipesFolder() {
    recipes::set_external_dir(dir_.path());
    recipes::set_catalogue_dir(dir_.path());
  }
  ~RecipesFolder() {
    recipes::set_external_dir({});
    recipes::set_catalogue_dir({});
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  void put(const std::string& name, const std::string& text) const { write_file(dir_.path() / name, text); }

 private:
  TempDir dir_;
};

// A small valid recipe with the given id.
inline std::string minimal_recipe(const std::string& id, const std::string& extra = "") {
  return "id: " + id + "\nname: N " + id + "\nversion: 1\nsummary: S\ndetect: exit 1\n" + extra;
}

}  // namespace kavrin::testing
