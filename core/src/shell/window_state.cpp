/*
 * Reads and writes one labelled entry in a JSON file that can hold several. Loading checks each
 * field separately and falls back to the WindowState default, so one bad value does not cost the
 * rest; saving rereads the file and replaces just its own entry.
 */
#include "shell/window_state.hpp"

#include "base/json.hpp"
#include "util/files.hpp"

namespace kavrin::shell {

std::optional<WindowState> load_window_state(const std::filesystem::path& file, const char* label) {
  auto text = files::read_all(file);
  if (!text) return std::nullopt;
  auto j = json::parse_strict(*text);
  if (!j || !j->is_object() || !j->contains(label) || !(*j)[label].is_object()) return std::nullopt;
  const Json& w = (*j)[label];
  WindowState s;
  auto num = [&](const char* k, int lo, int hi) -> std::optional<int> {
    if (!w.contains(k) || !w[k].is_number_integer()) return std::nullopt;
    // Read wide and range-checked before narrowing, so a huge number cannot wrap into a plausible
    // int.
    long long v = w[k].get<long long>();
    if (v < lo || v > hi) return std::nullopt;
    return static_cast<int>(v);
  };
  auto flag = [&](const char* k, bool def) { return w.contains(k) && w[k].is_boolean() ? w[k].get<bool>() : def; };
  // A size below the minimum or absurdly large is not restored.
  if (auto v = num("width", 960, 100000)) s.width = *v;
  if (auto v = num("height", 600, 100000)) s.height = *v;
  s.x = num("x", -100000, 100000);
  s.y = num("y", -100000, 100000);
  s.maximized = flag("maximized", false);
  s.visible = flag("visible", true);
  s.decorated = flag("decorated", true);
  s.fullscreen = flag("fullscreen", false);
  return s;
}

bool save_window_state(const std::filesystem::path& file, const char* label, const WindowState& s) {
  Json all = Json::object();
  if (auto text = files::read_all(file)) {
    // Other labels survive; a missing or damaged file starts over with this entry alone.
    if (auto j = json::parse_strict(*text); j && j->is_object()) all = std::move(*j);
  }
  Json w = {{"width", s.width}, {"height", s.height}, {"maximized", s.maximized}, {"visible", s.visible},
            {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  // An unset position is left out, and loading then leaves it unset too.
  if (s.x) w["x"] = *s.x;
  if (s.y) w["y"] = *s.y;
  all[label] = std::move(w);
  return !files::write_atomic(file, json::dump_text(all, 2), 0600);
}

}  // namespace kavrin::shell
