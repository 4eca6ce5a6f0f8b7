/*
 * Finds out whether services are missing, installed, healthy or unhealthy on a server by running
 * each recipe's detect script and, when that succeeds, its health script. probe_all sends one
 * combined script for all recipes, whose marker lines parse_probe_output then uses to cut the
 * output into blocks. match_probes puts the results back in recipe order, and a recipe without a
 * block is probed again on its own by probe_recipe. The script and the parser must be given the
 * same nonce, as it is what makes their markers agree.
 */
#include "services/probe.hpp"

#include <charconv>
#include <map>

#include "base/error.hpp"
#include "remote/script.hpp"
#include "remote/step.hpp"
#include "util/format.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::recipes {

namespace {

std::string_view state_word(ServiceState s) {
  switch (s) {
    case ServiceState::Missing:
      return "missing";
    case ServiceState::Installed:
      return "installed";
    case ServiceState::Healthy:
      return "healthy";
    case ServiceState::Unhealthy:
      return "unhealthy";
  }
  // Reached only by a value outside the enumerators.
  return "missing";
}

// The id back from its section key (hexadecimal digits); a text that is none is kept as it is, so it
// matches no recipe.
std::string id_of(std::string_view key) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Two digits make one byte: "6e67" gives "ng". An odd length, an upper-case digit or any other
  // character returns the key unchanged.
  if (key.size() % 2 != 0) return std::string(key);
  std::string out;
  for (size_t i = 0; i < key.size(); i += 2) {
    int hi = nib(key[i]), lo = nib(key[i + 1]);
    if (hi < 0 || lo < 0) return std::string(key);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A signed 32-bit decimal: one optional sign, then digits only.
std::optional<int32_t> exit_of(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // std::from_chars takes a minus but no plus, so the plus is removed. The digit test above has
  // already refused mixed signs such as "+-5".
  if (t[0] == '+') t.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A number beyond 32 bits, such as 2147483648, gives no value rather than a wrapped one.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// What parse_probe_output has gathered of the block it is in. `id` is set only while a block is
// open, and `phase` decides which list takes an unmarked line. An exit code without a value means
// its marker was not seen, could not be read, or, for health, said "skip".
struct Block {
  std::optional<std::string> id;
  std::optional<int32_t> detect_exit, health_exit;
  bool skipped = false;
  std::vector<std::string> detect_lines, health_lines;
  enum class Phase { None, Detect, Health } phase = Phase::None;
};

}  // namespace

std::string step_command(std::string_view script) { return std::string(kStepPrefix) + std::string(unicode_trim(script)); }

Json ServiceProbe::to_json() const {
  Json j = Json::object();
  j["recipeId"] = recipe_id;
  j["state"] = state_word(state);
  j["detectOutput"] = detect_output;
  // The key is present even without health output, as null.
  j["healthOutput"] = health_output ? Json(*health_output) : Json(nullptr);
  return j;
}

std::string build_probe_script(const std::vector<ServiceRecipe>& recipes, const std::string& nonce) {
  // Marker lines carry the run's nonce (in KV_MARK) and the id as its section key, so no two ids share
  // a marker and no output of a recipe's own script can start or end a block.
  remote::Script s(nonce);
  // With set +e the outer script goes on after a recipe's script fails; otherwise the first
  // missing service would end the whole probe.
  s.body("export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nset +e\n");
  for (const auto& r : recipes) {
    std::string key = remote::section_key(r.id);
    // Each recipe's script runs in a subshell, so its set -e, exit, cd or variables cannot affect
    // the recipes after it.
    s.body("printf '%s BEGIN %s\\n' \"$KV_MARK\" " + key + "\n(\nset -e\n");
    // The newline before ")" keeps a comment on the script's last line from swallowing the
    // parenthesis. The status is stored at once because the printf that follows would replace $?.
    s.body(std::string(unicode_trim(r.detect)) + "\n)\ndetect_ec=$?\nprintf '%s DETECT_EXIT %s\\n' \"$KV_MARK\" \"$detect_ec\"\n");
    if (r.health) {
      // The subshell stands in the branch and not in the condition of an if, where the shell would
      // ignore its set -e. A failed detect prints "skip" instead of an exit code.
      s.body("if [ \"$detect_ec\" -eq 0 ]; then\n(\nset -e\n" + std::string(unicode_trim(*r.health)) +
             "\n)\nprintf '%s HEALTH_EXIT %s\\n' \"$KV_MARK\" \"$?\"\nelse\nprintf '%s HEALTH_EXIT skip\\n' \"$KV_MARK\"\nfi\n");
    } else {
      s.body("printf '%s HEALTH_EXIT skip\\n' \"$KV_MARK\"\n");
    }
    s.body("printf '%s END %s\\n' \"$KV_MARK\" " + key + "\n");
  }
  return s.text();
}

// Must be given the nonce that build_probe_script had, or the parser will recognise no line.
std::string probe_marker(const std::string& nonce) { return remote::Script(nonce).marker(); }

std::vector<ServiceProbe> parse_probe_output(std::string_view stdout_text, const std::vector<ServiceRecipe>& recipes,
                                             std::string_view marker) {
  const std::string begin = std::string(marker) + " BEGIN ", detect = std::string(marker) + " DETECT_EXIT ",
                    health = std::string(marker) + " HEALTH_EXIT ", end = std::string(marker) + " END ";
  std::map<std::string, bool> has_health;
  for (const auto& r : recipes) has_health[r.id] = r.health.has_value();
  std::vector<ServiceProbe> out;
  Block b;
  // Turns the open block into a probe, and does nothing when none is open. It runs at BEGIN, at
  // END and after the last line, so a block cut off before its END is still reported.
  auto close = [&] {
    if (!b.id) return;
    ServiceProbe p;
    p.recipe_id = *b.id;
    // An empty optional also differs from 0, so a block without a readable detect code counts as
    // missing.
    if (b.detect_exit != 0) {
      p.state = ServiceState::Missing;
    } else if (b.skipped) {
      p.state = ServiceState::Installed;
    } else {
      // Reached when detect passed and no "skip" was seen. If the output stopped before the health
      // marker, a recipe with a health check is unhealthy, since an empty exit code does not equal
      // 0, and one without is installed.
      auto it = has_health.find(*b.id);
      if (it == has_health.end() || !it->second)
        p.state = ServiceState::Installed;
      else
        p.state = b.health_exit == 0 ? ServiceState::Healthy : ServiceState::Unhealthy;
    }
    // Only the first captured line is kept, trimmed; it is empty if that line was blank.
    if (!b.detect_lines.empty()) p.detect_output = std::string(unicode_trim(b.detect_lines.front()));
    if (!b.health_lines.empty()) p.health_output = std::string(unicode_trim(b.health_lines.front()));
    out.push_back(std::move(p));
    b.id.reset();
    b.detect_lines.clear();
    b.health_lines.clear();
  };
  for (std::string_view line : split_lines(stdout_text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(begin)) {
      close();
      b.id = id_of(unicode_trim(line.substr(begin.size())));
      b.detect_exit.reset();
      b.health_exit.reset();
      b.skipped = false;
      b.phase = Block::Phase::Detect;
    } else if (line.starts_with(detect)) {
      b.detect_exit = exit_of(unicode_trim(line.substr(detect.size())));
      // The detect marker is printed after the detect output, so unmarked lines from here on
      // belong to the health script.
      b.phase = Block::Phase::Health;
    } else if (line.starts_with(health)) {
      auto rest = unicode_trim(line.substr(health.size()));
      if (rest == "skip") {
        b.skipped = true;
        b.health_exit.reset();
      } else {
        b.health_exit = exit_of(rest);
        b.skipped = false;
      }
      b.phase = Block::Phase::None;
    } else if (line.starts_with(end)) {
      close();
      b.detect_exit.reset();
      b.health_exit.reset();
      b.skipped = false;
      b.phase = Block::Phase::None;
    } else if (b.phase == Block::Phase::Detect) {
      // Unmarked lines outside both phases, such as a login banner before the first BEGIN, are
      // dropped.
      b.detect_lines.emplace_back(line);
    } else if (b.phase == Block::Phase::Health) {
      b.health_lines.emplace_back(line);
    }
  }
  close();
  return out;
}

std::string pick_output_line(std::string_view out, std::string_view err) {
  std::string_view t = unicode_trim(out);
  // Standard error is used only when standard output is blank, so a failed command's message still
  // shows. For "\nv1.2\nmore" the result is "v1.2".
  if (t.empty()) t = unicode_trim(err);
  auto nl = t.find('\n');
  std::string_view first = t.substr(0, nl);
  if (nl != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
  return std::string(first);
}

std::vector<std::optional<ServiceProbe>> match_probes(std::vector<ServiceProbe> parsed,
                                                      const std::vector<ServiceRecipe>& recipes) {
  std::map<std::string, ServiceProbe> by_id;
  for (auto& p : parsed) {
    // The id is copied because `p` itself is moved into the map by the same call that needs the
    // key.
    std::string id = p.recipe_id;
    by_id.insert_or_assign(std::move(id), std::move(p));  // of two with one id, the later wins
  }
  std::vector<std::optional<ServiceProbe>> out;
  out.reserve(recipes.size());
  for (const auto& r : recipes) {
    auto it = by_id.find(r.id);
    if (it == by_id.end()) {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(it->second));
      // The probe has been moved out, so its entry must go. A second recipe with the same id then
      // gets an empty slot and is probed by itself.
      by_id.erase(it);
    }
  }
  return out;
}

namespace {
Task<remote::StepResult> probe_step(SshSession& session, std::string_view script, const char* what) {
  remote::StepOptions o;
  o.name = what;
  std::string text = step_command(script);  // gcc12-coro: named arguments
  co_return co_await remote::run_step(session, std::move(text), std::move(o));
}
}  // namespace

Task<ServiceProbe> probe_recipe(SshSession& session, ServiceRecipe recipe) {
  ServiceProbe p;
  p.recipe_id = recipe.id;
  auto detect = co_await probe_step(session, recipe.detect, "detect the service");
  // Filled in before the result is judged, so a missing service still carries its message. Unlike
  // the combined probe, which parses standard output alone, this can fall back to standard error.
  p.detect_output = pick_output_line(detect.out.stdout_text, detect.out.stderr_text);
  if (!detect.ok()) {
    p.state = ServiceState::Missing;
    co_return p;
  }
  if (!recipe.health) {
    p.state = ServiceState::Installed;
    co_return p;
  }
  auto health = co_await probe_step(session, *recipe.health, "check the service's health");
  p.health_output = pick_output_line(health.out.stdout_text, health.out.stderr_text);
  p.state = health.ok() ? ServiceState::Healthy : ServiceState::Unhealthy;
  co_return p;
}

Task<std::vector<ServiceProbe>> probe_all(SshSession& session, std::vector<ServiceRecipe> recipes) {
  std::vector<ServiceProbe> answer;
  if (recipes.empty()) co_return answer;
  // The script goes on standard input, whole, so no number of recipes meets the command line's limit;
  // the recipes' own scripts find their input at its end, as in a command with no input.
  std::string nonce = remote::new_nonce();
  remote::StepOptions o;
  o.name = "probe services";
  o.input = build_probe_script(recipes, nonce);
  std::string text(kProbeReader);  // gcc12-coro: named arguments
  auto step = co_await remote::run_step(session, std::move(text), std::move(o));
  const auto& out = step.out;
  auto parsed = parse_probe_output(out.stdout_text, recipes, probe_marker(nonce));
  // An error is raised only if the run failed and gave no block at all. After a partial failure
  // the blocks that arrived are kept and the loop below probes the rest.
  if (parsed.empty() && !step.ok())
    throw CoreError::invalid(format("Could not probe services: {}", pick_output_line(out.stdout_text, out.stderr_text)));
  auto matched = match_probes(std::move(parsed), recipes);
  // The answer has one entry for each recipe, in the same order. The single probes run one after
  // another, each awaited before the next.
  for (size_t i = 0; i < recipes.size(); ++i) {
    if (matched[i]) {
      answer.push_back(std::move(*matched[i]));
    } else {
      auto one = co_await probe_recipe(session, recipes[i]);
      answer.push_back(std::move(one));
    }
  }
  co_return answer;
}

}  // namespace kavrin::recipes
