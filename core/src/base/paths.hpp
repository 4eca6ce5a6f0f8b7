// The application's folders: data, cache and logs, from the XDG variables.
#pragma once
#include <filesystem>
#include <string_view>

namespace kavrin {

inline constexpr std::string_view kAppIdentifier = "app.kavrin.desktop";
inline constexpr std::string_view kProductName = "Kavrin";

struct AppPaths {
  std::filesystem::path data_dir;   // $XDG_DATA_HOME/app.kavrin.desktop
  std::filesystem::path cache_dir;  // $XDG_CACHE_HOME/app.kavrin.desktop
  std::filesystem::path log_dir;    // $XDG_STATE_HOME/app.kavrin.desktop/logs
};

// Resolves the folders from the XDG variables, falling back to the usual places under $HOME. Throws
// CoreError io when neither the variable nor a home folder is known.
AppPaths resolve_app_paths();

}  // namespace kavrin
