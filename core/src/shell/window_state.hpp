// The saved state of the window "main" in ".window-state.json": size, position, maximized, visible,
// decorations and full screen.
#pragma once
#include <filesystem>
#include <optional>

namespace kavrin::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
  int width = 1440;
  int height = 900;
  std::optional<int> x, y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

// The saved state of `label`; nullopt when none was saved or the file is damaged.
std::optional<WindowState> load_window_state(const std::filesystem::path& file, const char* label);
bool save_window_state(const std::filesystem::path& file, const char* label, const WindowState& s);

}  // namespace kavrin::shell
