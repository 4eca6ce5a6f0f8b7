/*
 * Turns text into Json values under a nesting limit, and reads typed values and members out of
 * them. Both parsers hook the library's callback: the strict one keeps a stack of open containers
 * to find repeated keys, the lenient one only a depth count. A text that cannot be parsed is
 * reported through the returned value, while the readers further down throw DecodeError, with the
 * offending value worded by unexpected.
 */
#include "base/json.hpp"
#include "base/json_strict.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace kavrin::json {

std::string dump_text(const Json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

namespace {

// Thrown from the parser's callback to stop reading at once; the partial value is dropped.
struct TooDeep {};

std::string too_deep_text() { return "nested more than " + std::to_string(kMaxDepth) + " levels deep"; }

}  // namespace

StrictParse parse_strict_detailed(std::string_view text) {
  // Duplicate keys are found through the parser's callback: one frame per open container, with the
  // keys an object has shown so far and the one whose value is being read.
  struct Frame {
    bool object;
    std::vector<std::string> keys;
  };
  // The stack's size is the current depth: with 256 containers open, the next opening bracket
  // throws.
  std::vector<Frame> frames;
  StrictParse result;
  bool duplicate = false;
  auto cb = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Copying, comparing and writing a value recurse once a level: the reader bounds them.
        if (frames.size() >= kMaxDepth) throw TooDeep{};
        frames.push_back({ev == Json::parse_event_t::object_start, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        // A key event comes only inside an object, whose frame is then on top, so back() is valid.
        auto& keys = frames.back().keys;
        const auto& k = parsed.get_ref<const std::string&>();
        // Only the first repeat is recorded. Parsing still goes on to the end, and a syntax error
        // found there replaces this text.
        if (!duplicate && std::find(keys.begin(), keys.end(), k) != keys.end()) {
          duplicate = true;
          result.error = "duplicate field `" + k + "`";
          // The innermost frame is left out because the message already names its key. For
          // {"a":[{"b":1,"b":2}]} the frames are an object at "a", an array and an object at "b",
          // so the path is just "a".
          for (size_t i = 0; i + 1 < frames.size(); ++i)
            if (frames[i].object && !frames[i].keys.empty()) result.duplicate_path.push_back(frames[i].keys.back());
        }
        // Pushed even when repeated, so that keys.back() is the key whose value comes next.
        keys.push_back(k);
        break;
      }
      default:
        break;
    }
    // True keeps the parsed part; false would drop it from the result.
    return true;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (!duplicate) result.value = std::move(v);
  } catch (const Json::exception& e) {
    result.error = e.what();
    // A path gathered earlier belongs to a duplicate that is no longer the error being told.
    result.duplicate_path.clear();
  } catch (const TooDeep&) {
    result.error = too_deep_text();
    result.duplicate_path.clear();
  }
  return result;
}

std::optional<Json> parse_strict(std::string_view text) { return parse_strict_detailed(text).value; }

std::optional<Json> parse_lenient(std::string_view text) {
  size_t depth = 0;
  auto cb = [&](int, Json::parse_event_t ev, Json&) {
    if (ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start) {
      if (depth >= kMaxDepth) throw TooDeep{};
      ++depth;
    } else if (ev == Json::parse_event_t::object_end || ev == Json::parse_event_t::array_end) {
      --depth;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception&) {
  } catch (const TooDeep&) {
  }
  return std::nullopt;
}

// to_chars writes the shortest text that reads back as the same double, so 80.0 comes out as "80"
// and gets ".0" to differ from an integer. An exponent, or the n in "inf" and "nan", prevents
// that: "1e+30" stays as it is.
static std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string:
      // Dumping the string as JSON adds the quotes and escapes line breaks, so the message stays
      // on one line.
      return "string " + dump_text(Json(v.get<std::string>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void invalid_type(const Json& value, std::string_view expected) {
  throw DecodeError("invalid type: " + unexpected(value) + ", expected " + std::string(expected));
}

std::string as_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

bool as_bool(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// A float is a wrong type even when whole, such as 5.0; an integer out of range is an invalid
// value. With max 65535 and "u16", 70000 gives "invalid value: integer `70000`, expected u16".
uint64_t as_unsigned(const Json& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) throw DecodeError("invalid value: " + unexpected(v) + ", expected " + std::string(expected));
    return n;
  }
  if (v.is_number_integer()) {
    // nlohmann keeps non-negative literals as unsigned, so a signed integer here is negative.
    throw DecodeError("invalid value: " + unexpected(v) + ", expected " + std::string(expected));
  }
  invalid_type(v, expected);
}

int64_t as_signed(const Json& v, int64_t min, int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // Compared as unsigned before the cast, so that 2^63 and above cannot wrap to a negative
    // number. This needs a max of zero or more, and since min is not tested on this branch, a min
    // of zero or less.
    if (n > static_cast<uint64_t>(max))
      throw DecodeError("invalid value: " + unexpected(v) + ", expected " + std::string(expected));
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < min || n > max)
      throw DecodeError("invalid value: " + unexpected(v) + ", expected " + std::string(expected));
    return n;
  }
  invalid_type(v, expected);
}

// The reference points into obj and is good only while obj lives and its members stay unchanged. A
// value that is not an object has no members to find and is reported as a missing field, so
// expect_object belongs before this.
const Json& field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw DecodeError("missing field `" + std::string(key) + "`");
  return *it;
}

const Json* opt_field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void expect_object(const Json& v, std::string_view record_name) {
  if (!v.is_object()) invalid_type(v, "struct " + std::string(record_name));
}

}  // namespace kavrin::json
