/*
 * Decodes one YAML text into a typed recipe record and reports the first problem with its
 * position. yaml-cpp builds the node tree; small readers for texts, numbers, booleans and lists
 * then check each node, and a shared mapping walker feeds them the known keys. Inside the decoder
 * a problem travels as a thrown Refusal, which only the public entry point turns into a CoreError.
 * Values are checked in document order during the walk, and missing keys only after it, so a wrong
 * value is reported before a missing one.
 */
#include "services/recipe.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <set>

#include "base/error.hpp"
#include "util/format.hpp"
#include "util/utf8.hpp"

namespace kavrin::recipes {

namespace {

// A refusal of the decoder: the message and where in the text it applies.
struct Refusal {
  std::string message;
  YAML::Mark mark;
};

[[noreturn]] void refuse(std::string message, const YAML::Node& at) { throw Refusal{std::move(message), at.Mark()}; }

// yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!". This is what keeps a
// quoted "1" or "true" from being read as a number or boolean.
bool plain(const YAML::Node& n) { return n.Tag() == "?"; }

// Sets value only on a match, so a caller must not read it after false.
bool is_bool_word(const std::string& s, bool& value) {
  if (s == "true" || s == "True" || s == "TRUE") return value = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return value = false, true;
  return false;
}

// A YAML 1.2 core-schema integer: decimal with an optional sign, 0x hexadecimal or 0o octal. Held in
// 128 bits so that every range check below sees the true value; none for anything else or beyond.
std::optional<__int128> integer_of(const std::string& s) {
  std::string_view t = s;
  bool negative = false;
  int base = 10;
  if (t.starts_with("0x")) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.starts_with("0o")) {
    base = 8;
    t.remove_prefix(2);
  } else if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    // A sign is taken only without a base prefix: "-0x1" goes on as decimal and fails at the 'x'.
    // A leading zero alone does not mean octal, so "010" is 10.
    t.remove_prefix(1);
  }
  // Thirty digits fit in 128 bits even in hexadecimal (120 bits), so the loop below cannot
  // overflow. Leading zeros count towards the limit.
  if (t.empty() || t.size() > 30) return std::nullopt;
  __int128 v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Catches 8 and 9 in octal. For "0x1F" the steps are 1, then 1 * 16 + 15 = 31.
    if (d >= base) return std::nullopt;
    v = v * base + d;
  }
  return negative ? -v : v;
}

std::string int_text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Adding one before negating avoids overflow at the lowest value, which has no positive
  // counterpart: -5 becomes -4, then 4, then 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u) {
    out.insert(out.begin(), char('0' + int(u % 10)));
    u /= 10;
  }
  return neg ? "-" + out : out;
}

// Serves only the wording of refusals, since no recipe field is a float. from_chars takes no
// leading '+', so "+1.5" is named as a string.
bool is_float_word(const std::string& s) {
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN" || s == ".INF")
    return true;
  double d;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// What a node is, in the form the refusals name it.
std::string found_of(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "unit";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& s = n.Scalar();
  if (plain(n)) {
    bool b;
    if (is_bool_word(s, b)) return format("boolean `{}`", s);
    // Tried before the float test, which would accept whole numbers too. The value is printed in
    // decimal, so a plain 0x10 is shown as 16.
    if (auto i = integer_of(s)) return format("integer `{}`", int_text(*i));
    if (is_float_word(s)) return format("floating point `{}`", s);
  }
  return format("string {}", Json(s).dump());
}

[[noreturn]] void wrong_kind(const YAML::Node& n, std::string_view expected) {
  refuse(format("invalid type: {}, expected {}", found_of(n), expected), n);
}

// Accepts any scalar by its written text, so a plain 5 becomes "5" and true becomes "true". Null
// is not a scalar and is refused.
std::string text_of(const YAML::Node& n) {
  if (!n.IsScalar()) wrong_kind(n, "a string");
  return n.Scalar();
}

template <typename T>
T unsigned_of(const YAML::Node& n, std::string_view expected) {
  if (!n.IsScalar()) wrong_kind(n, expected);
  bool tagged_int = n.Tag() == "tag:yaml.org,2002:int";
  std::optional<__int128> v;
  bool b;
  if (plain(n) && !is_bool_word(n.Scalar(), b)) v = integer_of(n.Scalar());
  // An explicit !!int tag makes even a quoted number count as an integer.
  if (tagged_int) v = integer_of(n.Scalar());
  if (!v) wrong_kind(n, expected);
  // The range is tested on the wide value before the cast, so a port of 70000 is refused as an
  // invalid value instead of wrapping to 4464.
  if (*v < 0 || *v > static_cast<__int128>(std::numeric_limits<T>::max()))
    refuse(format("invalid value: integer `{}`, expected {}", int_text(*v), expected), n);
  return static_cast<T>(*v);
}

bool bool_of(const YAML::Node& n) {
  bool v = false;
  if (n.IsScalar() && (plain(n) || n.Tag() == "tag:yaml.org,2002:bool") && is_bool_word(n.Scalar(), v)) return v;
  wrong_kind(n, "a boolean");
}

template <typename F>
auto list_of(const YAML::Node& n, F item) {
  using T = decltype(item(n));
  // Null is not a sequence either, so a list key with nothing after it is refused, while leaving
  // the key out keeps the empty list.
  if (!n.IsSequence()) wrong_kind(n, "a sequence");
  std::vector<T> out;
  for (const auto& e : n) out.push_back(item(e));
  return out;
}

// Walks a record's mapping: each known key once (unknown keys skipped with their values), duplicates
// refused. `canonical` maps a spelling to its field name, empty for an unknown key.
template <typename Canon, typename Take>
void each_field(const YAML::Node& map, std::string_view record, Canon canonical, Take take) {
  if (map.IsNull()) return;  // an empty value reads as an empty mapping
  if (!map.IsMap()) wrong_kind(map, format("struct {}", record));
  std::set<std::string> seen;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    std::string key = canonical(kv.first.Scalar());
    if (key.empty()) key = "\x01" + kv.first.Scalar();  // unknown: checked for repeats, then skipped
    // Repeats are compared after spelling is unified, so configPaths next to config_paths is a
    // duplicate. The \x01 prefix keeps unknown keys apart from the known names.
    if (!seen.insert(key).second) {
      std::string shown = key[0] == '\x01' ? key.substr(1) : key;
      refuse(format("duplicate field `{}`", shown), kv.first);
    }
    if (key[0] != '\x01') take(key, kv.second);
  }
}

// An empty document (read as an empty mapping) has no position worth naming.
template <typename T>
void require(const std::optional<T>& v, std::string_view field, const YAML::Node& map) {
  if (!v) throw Refusal{format("missing field `{}`", field), map.IsNull() ? YAML::Mark::null_mark() : map.Mark()};
}

std::optional<std::string> optional_text(const YAML::Node& n) {
  // Only null counts as absent; a quoted empty text stays present.
  if (n.IsNull()) return std::nullopt;
  return text_of(n);
}

RecipeStep step_of(const YAML::Node& n) {
  std::optional<std::string> name, run, when;
  std::optional<bool> required;
  auto canon = [](const std::string& k) -> std::string {
    return k == "name" || k == "run" || k == "when" || k == "required" ? k : std::string();
  };
  each_field(n, "RecipeStep", canon, [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") name = text_of(v);
    else if (k == "run") run = text_of(v);
    else if (k == "when") when = optional_text(v);
    else if (k == "required") required = bool_of(v);
  });
  // Runs after the walk, when all keys have been seen. An empty list entry reads as an empty
  // mapping and so fails here on "name".
  require(name, "name", n);
  require(run, "run", n);
  return RecipeStep{std::move(*name), std::move(*run), std::move(when), required.value_or(true)};
}

// The entry key may be left out, which leaves an empty text.
RecipePanel panel_of(const YAML::Node& n) {
  RecipePanel p;
  auto canon = [](const std::string& k) -> std::string { return k == "entry" ? k : std::string(); };
  each_field(n, "RecipePanel", canon, [&](const std::string&, const YAML::Node& v) { p.entry = text_of(v); });
  return p;
}

ServiceRecipe recipe_of(const YAML::Node& n) {
  // The required fields are held as optionals, so that a missing key differs from an empty text or
  // a zero version. The other fields go straight into the record and keep its defaults.
  std::optional<std::string> id, name, summary, detect;
  std::optional<uint32_t> version;
  ServiceRecipe r;
  auto canon = [](const std::string& k) -> std::string {
    static const std::set<std::string> known{"id",     "name",   "version", "summary", "category", "ports",
                                             "detect", "health", "install", "uninstall", "panel"};
    if (k == "configPaths" || k == "config_paths") return "configPaths";
    return known.count(k) ? k : std::string();
  };
  each_field(n, "ServiceRecipe", canon, [&](const std::string& k, const YAML::Node& v) {
    if (k == "id") id = text_of(v);
    else if (k == "name") name = text_of(v);
    else if (k == "version") version = unsigned_of<uint32_t>(v, "u32");
    else if (k == "summary") summary = text_of(v);
    else if (k == "category") r.category = text_of(v);
    else if (k == "ports") r.ports = list_of(v, [](const YAML::Node& e) { return unsigned_of<uint16_t>(e, "u16"); });
    else if (k == "configPaths") r.config_paths = list_of(v, text_of);
    else if (k == "detect") detect = text_of(v);
    else if (k == "health") r.health = optional_text(v);
    else if (k == "install") r.install = list_of(v, step_of);
    else if (k == "uninstall") r.uninstall = list_of(v, step_of);
    else if (k == "panel") r.panel = v.IsNull() ? std::nullopt : std::optional<RecipePanel>(panel_of(v));
  });
  // The order of these calls decides which missing key is named first.
  require(id, "id", n);
  require(name, "name", n);
  require(version, "version", n);
  require(summary, "summary", n);
  require(detect, "detect", n);
  r.id = std::move(*id);
  r.name = std::move(*name);
  r.version = *version;
  r.summary = std::move(*summary);
  r.detect = std::move(*detect);
  return r;
}

std::string with_position(std::string message, const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return message;
  return format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

}  // namespace

ServiceRecipe parse_recipe(std::string_view name, std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return CoreError::invalid(format("Recipe {} is invalid: {}", name, why));
  };
  ServiceRecipe r;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    // These CoreErrors pass both handlers below, so they are not wrapped a second time.
    if (docs.empty()) throw invalid("the text holds no YAML document");
    if (docs.size() > 1) throw invalid("the text holds more than one YAML document");
    r = recipe_of(docs[0]);
  } catch (const Refusal& f) {
    throw invalid(with_position(f.message, f.mark));
  } catch (const YAML::Exception& e) {
    // Uses msg, because what() already includes a position.
    throw invalid(with_position(e.msg, e.mark));
  }
  // Trimming is only for this test; the id is returned as written.
  if (unicode_trim(r.id).empty()) throw CoreError::invalid(format("Recipe {} is missing an id", name));
  return r;
}

}  // namespace kavrin::recipes
