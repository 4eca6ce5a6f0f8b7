#include "base/json.hpp"

#include <charconv>
#include <vector>

namespace kavrin::json {

std::string dump_text(const Json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::optional<Json> parse_strict(std::string_view text) {
  // Duplicate keys are found through the parser's callback: one set of seen keys per open object.
  std::vector<std::vector<std::string>> seen;
  bool duplicate = false;
  auto cb = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto& keys = seen.back();
        const auto& k = parsed.get_ref<const std::string&>();
        for (const auto& s : keys) {
          if (s == k) duplicate = true;
        }
        keys.push_back(k);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (duplicate) return std::nullopt;
    return v;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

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
