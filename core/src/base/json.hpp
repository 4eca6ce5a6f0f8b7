// JSON types and the strict readers the core uses for files and command arguments.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavrin {

// Records that cross the bridge keep the contract's key order.
using Json = nlohmann::ordered_json;

// A value that does not match what the reader expected; what() is the reader's reason in the
// familiar form ("invalid type: null, expected a string", "missing field `host`").
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace json {

// The one way a value is written out (files, sockets, the page). Text that came from outside may hold
// bytes that are not UTF-8; each invalid sequence is written as U+FFFD instead of failing the dump.
// `indent` as Json::dump: -1 writes one line.
std::string dump_text(const Json& value, int indent = -1);

// The deepest nesting of objects and arrays a reader accepts. Copying, comparing and writing a value
// recurse once a level, so input nested deeper (a hostile line of "[[[[…") would overflow the stack.
inline constexpr size_t kMaxDepth = 256;

// Parses a whole text; whitespace around the value is allowed, anything else is not, and an object
// that names a key twice is refused, as is nesting deeper than kMaxDepth ("nested more than 256
// levels deep"). Returns nullopt for any failure.
std::optional<Json> parse_strict(std::string_view text);

// As parse_strict, but a key named twice is allowed (the value is kept as the library keeps it):
// for reading what a refused line was, e.g. its id. The depth bound still holds.
std::optional<Json> parse_lenient(std::string_view text);

// How the reader names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `80.5`", "string \"abc\"", "sequence", "map".
std::string unexpected(const Json& value);
[[noreturn]] void invalid_type(const Json& value, std::string_view expected);

std::string as_string(const Json& v);
bool as_bool(const Json& v);
// Whole numbers in range only; `expected` is the width's name ("u16", "u32", "u64", "i8", ...).
uint64_t as_unsigned(const Json& v, uint64_t max, std::string_view expected);
int64_t as_signed(const Json& v, int64_t min, int64_t max, std::string_view expected);

// Record fields. `field` reads a required member; `opt_field` treats absent and null alike.
const Json& field(const Json& obj, std::string_view key);
const Json* opt_field(const Json& obj, std::string_view key);
void expect_object(const Json& v, std::string_view record_name);

}  // namespace json
}  // namespace kavrin
