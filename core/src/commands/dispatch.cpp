/*
 * Takes a command's name and JSON payload, decodes the arguments against the command table, runs
 * the bound body and gives the answer to a Reply. The bodies are collected once, on first use,
 * when bind_all fills a shared store through Binder; after that the store is only read.
 * Asynchronous commands become tasks on the workers, synchronous ones run on the calling thread.
 * Input for one terminal first passes a queue that keeps its order, and a command with a time
 * limit runs next to a timer that can answer in its place. Refused arguments are answered with
 * plain text, failures of a body with an error object.
 */
#include "commands/dispatch.hpp"
#include "commands/table_size.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/experimental/as_tuple.hpp>

#include "base/call_bound.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "commands/state.hpp"
#include "util/format.hpp"

namespace kavrin::commands {

void bind_all(Binder& b);  // commands/bind.cpp

namespace {

constexpr std::string_view kLogTarget = "kavrin_lib::commands";
// Stands in for the message when something is thrown that is not a std::exception and so has no
// text.
constexpr std::string_view kUnknownFailure = "unknown error";

// Both arrays are indexed by index_of(spec), and a command uses only the one that fits its sync
// flag. An empty slot means that the command has no binding.
struct Bodies {
  std::array<AsyncBody, kCommandCount> async{};
  std::array<SyncBody, kCommandCount> sync{};
  struct Record {
    // The name and the key list are views that own nothing, so what is registered must live as
    // long as the process, as literals and constexpr arrays do.
    std::string_view name;
    RecordDecoder decoder;
    std::span<const std::string_view> fields;  // empty: an object only
  };
  std::vector<Record> records;
};

// The writable store, for Binder. Binder must not go through bodies() instead: it runs inside that
// function's call_once, and entering it again would deadlock.
Bodies& bodies_storage() {
  static Bodies b;
  return b;
}

const CommandSpec& spec_or_abort(std::string_view name) {
  const CommandSpec* s = find_command(name);
  if (!s) {
    std::fprintf(stderr, "kavrin: binding for unknown command %.*s\n", int(name.size()), name.data());
    std::abort();
  }
  return *s;
}

// The first caller runs all the bindings while others wait in call_once. Readers take no lock
// afterwards, so every binding has to be made within bind_all.
const Bodies& bodies() {
  static std::once_flag once;
  std::call_once(once, [] {
    Binder b;
    bind_all(b);
  });
  return bodies_storage();
}

// The first match wins, so a second decoder under the same name would never be used. The pointer
// goes into the vector and would dangle if records were added later.
const Bodies::Record* record_for(std::string_view record) {
  for (const auto& r : bodies().records) {
    if (r.name == record) return &r;
  }
  return nullptr;
}

// Must be called inside the try block that runs the body, where the CoreError becomes the call's
// answer.
[[noreturn]] void unavailable(const CommandSpec& spec) {
  throw CoreError::invalid(std::string(spec.name) + " is not available in this build.");
}

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> v) {
  if (v.empty()) return "there are no variants";
  if (v.size() == 1) return "`" + std::string(v[0]) + "`";
  if (v.size() == 2) return "`" + std::string(v[0]) + "` or `" + std::string(v[1]) + "`";
  std::string s = "one of ";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", `" : "`") + std::string(v[i]) + "`";
  return s;
}

// An array of values in declaration order as the object it stands for. Values left off at the end
// are absent, so a missing required one is named as in the object form.
Json record_from_values(const ParamSpec& p, std::span<const std::string_view> fields, const Json& values) {
  // This check also keeps `fields[i]` in range below. Three values for a record of two keys give
  // "invalid length 3, expected struct PgCreateDatabase with 2 elements".
  if (values.size() > fields.size()) {
    throw DecodeError(format("invalid length {}, expected struct {} with {} elements", values.size(), p.record,
                             fields.size()));
  }
  Json obj = Json::object();
  for (size_t i = 0; i < values.size(); ++i) obj[std::string(fields[i])] = values[i];
  return obj;
}

// `raw` ends up in object form whichever way the record came, so a decoder has to know only that
// one. `typed` stays empty when no decoder is bound.
RecordValue decode_record(const ParamSpec& p, const Json& v) {
  const Bodies::Record* rec = record_for(p.record);
  RecordValue r;
  if (v.is_array() && rec && !rec->fields.empty()) {
    r.raw = record_from_values(p, rec->fields, v);
  } else {
    // An array for a record without a key list also lands here, and is judged as any other value
    // that should be an object.
    json::expect_object(v, p.record);
    r.raw = v;
  }
  if (rec && rec->decoder) r.typed = rec->decoder(r.raw);
  return r;
}

// Integers are checked against the width of their kind here but stored in one wide type, so U16,
// U32 and U64 are all read back through Args::unsigned_. One bad element refuses a whole list.
Value decode_value(const ParamSpec& p, const Json& v) {
  switch (p.kind) {
    case Kind::Text: return json::as_string(v);
    case Kind::U16: return json::as_unsigned(v, UINT16_MAX, "u16");
    case Kind::U32: return json::as_unsigned(v, UINT32_MAX, "u32");
    case Kind::U64: return json::as_unsigned(v, UINT64_MAX, "u64");
    case Kind::I8: return json::as_signed(v, INT8_MIN, INT8_MAX, "i8");
    case Kind::Bool: return json::as_bool(v);
    case Kind::TextList: {
      if (!v.is_array()) json::invalid_type(v, "a sequence");
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(json::as_string(e));
      return out;
    }
    case Kind::U16List: {
      if (!v.is_array()) json::invalid_type(v, "a sequence");
      std::vector<uint16_t> out;
      out.reserve(v.size());
      // The cast loses nothing, since the value was just decoded with UINT16_MAX as its bound.
      for (const auto& e : v) out.push_back(static_cast<uint16_t>(json::as_unsigned(e, UINT16_MAX, "u16")));
      return out;
    }
    case Kind::Record: return decode_record(p, v);
    case Kind::RecordList: {
      if (!v.is_array()) json::invalid_type(v, "a sequence");
      std::vector<RecordValue> out;
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(decode_record(p, e));
      return out;
    }
    // Names are compared exactly, including case. The value is kept as a string, so a body reads
    // it with Args::text.
    case Kind::Enum: {
      if (!v.is_string()) json::invalid_type(v, "variant identifier");
      const auto& s = v.get_ref<const std::string&>();
      for (auto name : p.variants) {
        if (name == s) return s;
      }
      throw DecodeError("unknown variant `" + s + "`, expected " + expected_variants(p.variants));
    }
  }
  // Reached only by a kind without a case above; the value then looks like an absent argument.
  return std::monostate{};
}

// Rejects with a bare JSON string, unlike the object that a CoreError turns into. Callers can see
// both forms.
void refuse(const std::shared_ptr<Reply>& reply, std::string text) { reply->reject(Json(std::move(text))); }

// A body that throws anything but CoreError has a bug. Its call still gets its one answer (kind invalid
// with the exception's text: the error kinds are a closed set) and the program, with every other
// session, goes on; the failure is logged here, once.
Json internal_failure(const CommandSpec& spec, std::string_view what) {
  log::error(kLogTarget, format("command {} failed unexpectedly: {}", spec.name, what));
  return CoreError::invalid(std::string(what)).to_json();
}

// A bounded call may be answered by its limit's backstop and later by its body; the first wins.
class OnceReply final : public Reply {
 public:
  explicit OnceReply(std::shared_ptr<Reply> inner) : inner_(std::move(inner)) {}
  void resolve(Json value) override {
    // The exchange tests and sets the flag in one step, so of two threads answering at once
    // exactly one gets through and the other's value is dropped.
    if (!done_.exchange(true)) inner_->resolve(std::move(value));
  }
  void reject(Json value) override {
    if (!done_.exchange(true)) inner_->reject(std::move(value));
  }

 private:
  std::shared_ptr<Reply> inner_;
  std::atomic<bool> done_{false};
};

// Time the step runner has past the limit to end the remote step (its process group gets TERM, then
// KILL) and answer in its own words; after it the call is answered here.
constexpr std::chrono::seconds kBackstopGrace{10};

// The answer of a call whose body is stuck on something that is not a server command (a lock, a
// channel that never opens): at the limit and the grace the call is answered with the limit's text
// and its cancel fires. The timer lives on the call's strand, so the body's end can cancel it there.
Task<void> backstop(std::shared_ptr<CallBound> bound, std::shared_ptr<asio::steady_timer> timer,
                    std::shared_ptr<Reply> reply) {
  // as_tuple delivers the timer's cancellation as an error code instead of an exception, so the
  // normal end of a call does not throw here.
  auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the body answered first
  // The cancel comes first, then the answer. If the body still ends because of it, its own answer
  // is dropped by OnceReply.
  bound->control->cancel();
  reply->reject(CoreError::ssh(limit_text(bound->command, bound->limit)).to_json());
}

// Shares ownership of the timer, so it is still valid when the posted call runs after run_bounded
// has returned. A type of its own because coroutine bodies here hold no lambdas.
struct CancelTimer {
  std::shared_ptr<asio::steady_timer> timer;
  void operator()() const { timer->cancel(); }
};

// Runs a bounded command's body on the call's own executor, where every server command it runs
// finds the call's limit and cancel (base/call_bound.hpp).
Task<Json> run_bounded(const CommandSpec& spec, AsyncBody body, CallContext& ctx, std::shared_ptr<Reply> reply) {
  auto bound = std::make_shared<CallBound>();
  bound->command = std::string(spec.name);
  bound->limit = std::chrono::seconds(spec.limit_seconds);
  // With a limit of 60 seconds the deadline is 60 seconds from now and the backstop fires at 70,
  // unless the body has ended before.
  bound->deadline = std::chrono::steady_clock::now() + bound->limit;
  CallScope scope(bound);
  auto timer = std::make_shared<asio::steady_timer>(scope.executor());
  // The expiry must be set before the backstop starts waiting: a timer without one counts as
  // already expired, and the call would be answered at once.
  timer->expires_at(bound->deadline + kBackstopGrace);
  Task<void> guard = backstop(bound, timer, std::move(reply));  // gcc12-coro: named arguments
  // Nobody awaits the backstop. It ends by itself when the timer fires or is cancelled below.
  asio::co_spawn(scope.executor(), std::move(guard), asio::detached);
  std::exception_ptr failure;
  Json result;
  // The exception is held back so that success and failure both pass the cancellation of the timer
  // before leaving.
  try {
    Task<Json> call = body(ctx);  // gcc12-coro: named arguments
    // Spawning on the scope's executor is what puts the body there; a plain co_await would run it
    // on this task's executor. `ctx` is passed by reference, which holds because its owner waits
    // until the body has finished.
    result = co_await asio::co_spawn(scope.executor(), std::move(call), asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  // Posted and not called directly: this task resumes on its own executor, while the timer is used
  // on the scope's, and a timer object must not be touched from two threads at once. If it has
  // already fired, the cancel does nothing.
  asio::post(scope.executor(), CancelTimer{timer});
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

const char* kStateMissing =
    "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command";

// Everything but the table entry is taken by value, because the spawned task outlives the call
// that started it. Each path through it ends in one answer, and exceptions from decoding or from
// the body are turned into one.
Task<void> run_command_task(const CommandSpec* spec, Json payload, std::shared_ptr<Reply> reply, Host host,
                            bool bytes_payload) {
  // Wrapped before anything can answer, so body and backstop share the same flag. Without a limit
  // there is only one side that answers, and no wrapper is needed.
  if (spec->limit_seconds) reply = std::make_shared<OnceReply>(std::move(reply));
  Args args;
  std::optional<Json> failure;
  try {
    args = decode_args(*spec, payload, bytes_payload);
  } catch (const ArgumentRefusal& r) {
    // A refusal is the caller's mistake, so it is answered as text and not logged as a failure.
    refuse(reply, r.what());
    co_return;
  } catch (const std::exception& e) {  // a record decoder's bug
    failure = internal_failure(*spec, e.what());
  } catch (...) {
    failure = internal_failure(*spec, kUnknownFailure);
  }
  if (failure) {
    reply->reject(std::move(*failure));
    co_return;
  }
  // Looked up after decoding, so a bad argument is reported even when there is no state. A missing
  // getter and a getter that returns null are treated alike.
  std::shared_ptr<AppState> state = host.state ? host.state() : nullptr;
  if (!state) {
    refuse(reply, format(kStateMissing, spec->name));
    co_return;
  }
  // The context lives in this task's frame and holds a share of the state, so both last until the
  // body has finished, however long it waits.
  CallContext ctx{*spec, std::move(state), std::move(args), host.window};
  AsyncBody body = bodies().async[index_of(*spec)];
  std::optional<Json> result;
  try {
    // Tested inside the try block so that a missing binding is answered like any CoreError.
    if (!body) unavailable(*spec);
    if (spec->limit_seconds)
      result = co_await run_bounded(*spec, body, ctx, reply);
    else
      result = co_await body(ctx);
  } catch (const CoreError& e) {
    failure = e.to_json();
  } catch (const std::exception& e) {
    failure = internal_failure(*spec, e.what());
  } catch (...) {
    failure = internal_failure(*spec, kUnknownFailure);
  }
  // The answer is given outside the try block, so an exception from the reply itself is not
  // mistaken for a failed body and answered a second time.
  if (failure)
    reply->reject(std::move(*failure));
  else
    reply->resolve(std::move(*result));
}

// Calls on one terminal's input, its keystrokes and its size, run one at a time in the order they
// came. As tasks of their own they raced to the channel, and a resize could reach the shell after
// the line typed right behind it. Keyed by the terminal id as the call gave it.
class Lanes {
 public:
  // Runs `start` now, or once the calls that came before it on `key` have finished.
  void enter(const std::string& key, std::function<void()> start) {
    {
      std::lock_guard lk(mu_);
      // A key in the map means that a call on it is running. A fresh entry makes this call the
      // running one; otherwise it waits in the entry's queue.
      auto [it, fresh] = busy_.try_emplace(key);
      if (!fresh) {
        it->second.push_back(std::move(start));
        return;
      }
    }
    // Called after the lock is released, since the mutex is not recursive and the started work may
    // come back to this object.
    start();
  }
  // The call running on `key` has finished: the next one starts.
  void leave(const std::string& key) {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      auto it = busy_.find(key);
      if (it == busy_.end()) return;
      if (it->second.empty()) {
        // Erasing the idle entry lets the next call start at once and keeps the map from growing
        // with terminals that are gone.
        busy_.erase(it);
        return;
      }
      // The entry stays in the map while the next call runs, so newcomers still queue behind it.
      next = std::move(it->second.front());
      it->second.pop_front();
    }
    next();
  }

 private:
  std::mutex mu_;
  // Holds the waiting calls only; the running one is represented by the entry itself. An empty
  // queue therefore still means busy.
  std::unordered_map<std::string, std::deque<std::function<void()>>> busy_;
};

Lanes& lanes() {
  static Lanes l;
  return l;
}

// A payload without a usable terminal id gets no lane and takes the ordinary path, where decoding
// its arguments refuses it.
std::optional<std::string> lane_of(const CommandSpec& spec, const Json& payload) {
  if (spec.name != "terminal_write" && spec.name != "terminal_resize") return std::nullopt;
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("terminalId");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Task<void> run_in_lane(std::string key, const CommandSpec* spec, Json payload, std::shared_ptr<Reply> reply, Host host,
                       bool bytes_payload) {
  // gcc12-coro: the call is named before the co_await.
  Task<void> call = run_command_task(spec, std::move(payload), std::move(reply), std::move(host), bytes_payload);
  // The lane is left only after the call has been answered. Skipping that step would block every
  // later call on this key, so it relies on run_command_task turning failures into answers instead
  // of throwing.
  co_await std::move(call);
  lanes().leave(key);
}

// A type that can be copied, as std::function requires, yet may be called only once: the call
// moves the payload, the reply and the host out.
struct LaneStart {
  std::string key;
  const CommandSpec* spec;
  Json payload;
  std::shared_ptr<Reply> reply;
  Host host;
  bool bytes_payload;
  void operator()() {
    // Spawned and not run in place, so neither the caller of enter nor the task that leaves the
    // lane waits for this call.
    Runtime::get().spawn(run_in_lane(key, spec, std::move(payload), std::move(reply), std::move(host), bytes_payload));
  }
};

}  // namespace

void Binder::async(std::string_view name, AsyncBody body) {
  const auto& s = spec_or_abort(name);
  // The table and the binding must agree on the kind, because dispatch looks only in the array the
  // table points to.
  if (s.sync) std::abort();
  // Binding the same name again replaces the earlier body without a message.
  bodies_storage().async[index_of(s)] = body;
}

void Binder::sync(std::string_view name, SyncBody body) {
  const auto& s = spec_or_abort(name);
  if (!s.sync) std::abort();
  bodies_storage().sync[index_of(s)] = body;
}

void Binder::record(std::string_view record_name, RecordDecoder decoder, std::span<const std::string_view> fields) {
  bodies_storage().records.push_back({record_name, decoder, fields});
}

// Produces exactly one value per parameter, in table order, with an empty one for what is absent.
// Args::at depends on that to use a parameter's index for its value.
Args decode_args(const CommandSpec& spec, const Json& payload, bool bytes_payload) {
  std::vector<Value> values;
  values.reserve(spec.params.size());
  for (const auto& p : spec.params) {
    // Tested inside the loop, so a command without parameters accepts a bytes payload.
    if (bytes_payload) {
      throw ArgumentRefusal(argument_refusal(
          p.name, spec.name,
          format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name, p.name)));
    }
    const Json* member = nullptr;
    // A payload that is no object counts as having no members: a required parameter is then
    // reported as missing, an optional one is absent.
    if (payload.is_object()) {
      auto it = payload.find(p.name);
      if (it != payload.end()) member = &*it;
    }
    // Null means absent for an optional parameter only. For a required one it goes on to decoding
    // and is judged by its type.
    if (!member || (p.optional && member->is_null())) {
      if (!p.optional) {
        throw ArgumentRefusal(
            argument_refusal(p.name, spec.name, format("command {} missing required key {}", spec.name, p.name)));
      }
      values.emplace_back(std::monostate{});
      continue;
    }
    try {
      values.push_back(decode_value(p, *member));
    } catch (const DecodeError& e) {
      // Only decode errors become refusals that name the parameter. Other exceptions pass through,
      // and the callers treat them as internal failures.
      throw ArgumentRefusal(argument_refusal(p.name, spec.name, e.what()));
    }
  }
  return Args(&spec, std::move(values));
}

// False means that the name is unknown and the reply was not used, so the caller has to answer.
// True means that the answer has been given or will be given by the started task.
bool dispatch_command(std::string_view name, Json payload, std::shared_ptr<Reply> reply, const Host& host,
                      bool bytes_payload) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  if (!spec->sync) {
    if (auto lane = lane_of(*spec, payload)) {
      // A copy is needed because enter takes the key by reference while the same expression moves
      // the lane's string into LaneStart.
      std::string key = *lane;
      lanes().enter(key, LaneStart{std::move(*lane), spec, std::move(payload), std::move(reply), host, bytes_payload});
      return true;
    }
    Runtime::get().spawn(run_command_task(spec, std::move(payload), std::move(reply), host, bytes_payload));
    return true;
  }
  // The six synchronous commands run here, on the caller's (main) thread.
  Args args;
  try {
    args = decode_args(*spec, payload, bytes_payload);
  } catch (const ArgumentRefusal& r) {
    refuse(reply, r.what());
    return true;
  } catch (const std::exception& e) {  // a record decoder's bug
    reply->reject(internal_failure(*spec, e.what()));
    return true;
  } catch (...) {
    reply->reject(internal_failure(*spec, kUnknownFailure));
    return true;
  }
  // Stands after decoding, so a bad argument is reported before the missing window.
  if (spec->name == "files_start_os_drag" && !host.window_is_window) {
    refuse(reply, "Unable to find the window: the calling web view is not a window");
    return true;
  }
  // No check for a null state is made on this path, unlike for the asynchronous commands, so a
  // synchronous body that uses the state must expect null.
  CallContext ctx{*spec, host.state ? host.state() : nullptr, std::move(args), host.window};
  SyncBody body = bodies().sync[index_of(*spec)];
  std::optional<Json> result;
  try {
    if (!body) unavailable(*spec);
    result = body(ctx);
  } catch (const CoreError& e) {
    reply->reject(e.to_json());
  } catch (const std::exception& e) {
    reply->reject(internal_failure(*spec, e.what()));
  } catch (...) {
    reply->reject(internal_failure(*spec, kUnknownFailure));
  }
  // Empty after a failure, which has been answered above. Resolving outside the try block keeps an
  // error in the reply from leading to a second answer.
  if (result) reply->resolve(std::move(*result));
  return true;
}

// The three list kinds share one word; describe_table tells them apart with an "items" entry.
static std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::U16: return "u16";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::I8: return "i8";
    case Kind::Bool: return "bool";
    case Kind::TextList:
    case Kind::U16List:
    case Kind::RecordList: return "list";
    case Kind::Record: return "record";
    case Kind::Enum: return "enum";
  }
  return "text";
}

// Describes the commands as data: a required list of ports appears as kind "list", optional false
// and items "u16". "record" and "variants" appear only where they apply.
Json describe_table() {
  Json out = Json::array();
  for (const auto& c : all_commands()) {
    Json params = Json::array();
    for (const auto& p : c.params) {
      Json pj = Json::object();
      pj["name"] = std::string(p.name);
      pj["kind"] = std::string(kind_text(p.kind));
      pj["optional"] = p.optional;
      if (!p.record.empty()) pj["record"] = std::string(p.record);
      if (p.kind == Kind::TextList) pj["items"] = "text";
      if (p.kind == Kind::U16List) pj["items"] = "u16";
      if (p.kind == Kind::RecordList) pj["items"] = "record";
      if (p.kind == Kind::Enum) {
        Json vs = Json::array();
        for (auto v : p.variants) vs.push_back(std::string(v));
        pj["variants"] = std::move(vs);
      }
      params.push_back(std::move(pj));
    }
    Json cj = Json::object();
    cj["name"] = std::string(c.name);
    cj["sync"] = c.sync;
    cj["params"] = std::move(params);
    // Asking for availability runs the bindings if nothing has done so yet.
    cj["available"] = is_available(c);
    out.push_back(std::move(cj));
  }
  return out;
}

bool is_available(const CommandSpec& spec) {
  size_t i = index_of(spec);
  return spec.sync ? bodies().sync[i] != nullptr : bodies().async[i] != nullptr;
}

// ---- Args -----------------------------------------------------------------------------------------

const Value& Args::at(std::string_view key) const {
  // Values are found by the position of their parameter. An undeclared name is a mistake in the
  // body and not in the call, so the process aborts instead of answering.
  if (spec_) {
    for (size_t i = 0; i < spec_->params.size(); ++i) {
      if (spec_->params[i].name == key) return values_[i];
    }
  }
  std::fprintf(stderr, "kavrin: command body asked for unknown argument %.*s\n", int(key.size()), key.data());
  std::abort();
}

// The key must still be a declared parameter: an unknown one aborts and does not give false.
bool Args::has(std::string_view key) const { return !std::holds_alternative<std::monostate>(at(key)); }

// The type must match the decoded kind exactly. An absent optional holds the empty alternative and
// aborts as well, so optional parameters are read through the opt_ forms or after has().
template <typename T>
static const T& get_or_abort(const Value& v) {
  if (auto* p = std::get_if<T>(&v)) return *p;
  std::fprintf(stderr, "kavrin: command body read an argument of another kind\n");
  std::abort();
}

// The reference points into this object and is valid only as long as it lives.
const std::string& Args::text(std::string_view key) const { return get_or_abort<std::string>(at(key)); }
std::optional<std::string> Args::opt_text(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}
// Serves all unsigned widths; a body that needs a 16-bit number narrows it itself, and the range
// was checked in decoding.
uint64_t Args::unsigned_(std::string_view key) const { return get_or_abort<uint64_t>(at(key)); }
std::optional<uint64_t> Args::opt_unsigned(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return unsigned_(key);
}
int64_t Args::signed_(std::string_view key) const { return get_or_abort<int64_t>(at(key)); }
bool Args::flag(std::string_view key) const { return get_or_abort<bool>(at(key)); }
std::optional<bool> Args::opt_flag(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return flag(key);
}
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return get_or_abort<std::vector<std::string>>(at(key));
}
// Returns a copy of the list, where texts() gives a reference to the stored one.
std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return texts(key);
}
const std::vector<uint16_t>& Args::ports(std::string_view key) const {
  return get_or_abort<std::vector<uint16_t>>(at(key));
}
const RecordValue& Args::record(std::string_view key) const { return get_or_abort<RecordValue>(at(key)); }
// A pointer and not an optional, so the record is not copied; null means absent.
const RecordValue* Args::opt_record(std::string_view key) const {
  if (!has(key)) return nullptr;
  return &record(key);
}
const std::vector<RecordValue>& Args::records(std::string_view key) const {
  return get_or_abort<std::vector<RecordValue>>(at(key));
}

}  // namespace kavrin::commands
