// The command table: every command the interface may call, with its ordered, typed parameters.
#pragma once
#include <any>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"

namespace kavrin {
struct AppState;
}

namespace kavrin::commands {

enum class Kind : uint8_t { Text, U16, U32, U64, I8, Bool, TextList, U16List, Record, RecordList, Enum };

struct ParamSpec {
  std::string_view name;  // the payload key
  Kind kind;
  bool optional;
  std::string_view record = {};                  // Record, RecordList: the contract's record name
  std::span<const std::string_view> variants = {};  // Enum
};

struct CommandSpec {
  std::string_view name;
  bool sync;
  std::span<const ParamSpec> params;
  // A server-side command's time limit in seconds ("bounded" in tools/commands.txt); 0: none.
  uint32_t limit_seconds = 0;
};

// Every command, in the order of tools/commands.txt.
std::span<const CommandSpec> all_commands();
// Exact, case-sensitive, allocation-free match; nullptr for a name outside the table.
const CommandSpec* find_command(std::string_view name);
// Position of a spec in all_commands().
size_t index_of(const CommandSpec& spec);

// A decoded record: the raw object and, when the record's owner registered a decoder, its typed form.
struct RecordValue {
  Json raw;
  std::any typed;
};

using Value = std::variant<std::monostate, std::string, uint64_t, int64_t, bool, std::vector<std::string>,
                           std::vector<uint16_t>, RecordValue, std::vector<RecordValue>>;

// The decoded arguments of one call, looked up by key. Asking for a key or a kind the command's table
// row does not have is a programming error and aborts.
class Args {
 public:
  Args() = default;
  Args(const CommandSpec* spec, std::vector<Value> values) : spec_(spec), values_(std::move(values)) {}

  bool has(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  uint64_t unsigned_(std::string_view key) const;
  std::optional<uint64_t> opt_unsigned(std::string_view key) const;
  int64_t signed_(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  const std::vector<uint16_t>& ports(std::string_view key) const;
  const RecordValue& record(std::string_view key) const;
  const RecordValue* opt_record(std::string_view key) const;
  const std::vector<RecordValue>& records(std::string_view key) const;

  template <typename T>
  const T& as(std::string_view key) const {
    return std::any_cast<const T&>(record(key).typed);
  }

 private:
  const Value& at(std::string_view key) const;
  const CommandSpec* spec_ = nullptr;
  std::vector<Value> values_;
};

}  // namespace kavrin::commands
