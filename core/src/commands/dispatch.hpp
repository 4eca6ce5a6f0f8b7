// The command frame: matching a call's name, decoding its arguments and answering it once.
#pragma once
#include <any>
#include <functional>
#include <memory>
#include <string_view>

#include "base/reply.hpp"
#include "commands/table.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace kavrin {
struct AppState;
}

namespace kavrin::commands {

using kavrin::argument_refusal;
using kavrin::not_found_text;
using kavrin::Reply;

struct CallContext {
  const CommandSpec& spec;
  std::shared_ptr<AppState> state;  // null before the setup hook has run
  Args args;
  void* window = nullptr;  // the calling window, for the commands that need it
};

using AsyncBody = Task<Json> (*)(CallContext&);
using SyncBody = Json (*)(CallContext&);
// Turns a record's JSON object into its typed form; throws DecodeError with the reader's reason.
using RecordDecoder = std::any (*)(const Json&);

// Each subsystem binds its bodies and record decoders once at start-up (commands/bind.cpp).
class Binder {
 public:
  void async(std::string_view name, AsyncBody body);
  void sync(std::string_view name, SyncBody body);
  // `fields`: the record's keys in their declaration order, for a record that may also arrive as an
  // array of its values in that order (the array becomes the object it stands for).
  void record(std::string_view record_name, RecordDecoder decoder, std::span<const std::string_view> fields = {});
};

// What the frame needs from its host (the shell or a test tool).
struct Host {
  std::function<std::shared_ptr<AppState>()> state;
  void* window = nullptr;
  bool window_is_window = true;
};

// Matches the name and starts the command: a task on the runtime, or, for the six synchronous
// commands, at once on the calling thread. Answers false for a name outside the table; the caller
// then refuses the call with "Command {} not found". `bytes_payload` marks a raw-bytes call.
bool dispatch_command(std::string_view name, Json payload, std::shared_ptr<Reply> reply, const Host& host,
                      bool bytes_payload = false);

// Decodes the payload by the command's parameter list; throws ArgumentRefusal with the full refusal text.
struct ArgumentRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};
Args decode_args(const CommandSpec& spec, const Json& payload, bool bytes_payload = false);

// The table as JSON for tools and contract tests: [{name, sync, params:[{name, kind, optional}]}].
Json describe_table();
// Whether a command has a body in this build.
bool is_available(const CommandSpec& spec);

}  // namespace kavrin::commands
