// The bridge between the page and the core: the user script that defines window.__KAVRIN__ in the
// top frame, and the checks every call passes before anything runs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kavrin::shell {

inline constexpr std::string_view kScheme = "kavrin";
inline constexpr std::string_view kStartUrl = "kavrin://app/";
inline constexpr std::string_view kMessageHandler = "kavrin";

// A fresh random token for this launch (64 hex digits).
std::string new_launch_token();

// The script injected at document start into the top frame of our own scheme only. It keeps the
// token in a closure: subframes and other pages never see it.
std::string user_script(std::string_view token);

struct BridgeCall {
  std::string cmd;
  Json args = Json::object();
  std::string token;
  std::optional<uint64_t> id;  // the page's number for the call; its answer comes back under it
};

// The posted message {cmd, args, token, id}; nullopt when it is not that shape.
std::optional<BridgeCall> parse_call(const Json& message);

struct Caller {
  std::string_view window_label;  // the window the calling view belongs to
  std::string_view page_uri;      // the top frame's address at the time of the call
};

// nullopt when the call may go on; otherwise the refusal text. A call must carry this launch's
// token, come from window "main", and the page must be of our own scheme.
std::optional<std::string> check_caller(const BridgeCall& call, std::string_view launch_token, const Caller& caller);

// An answer {"ok": …} or {"err": …} as it crosses to the page. A large text in it (a cloud answer's
// body, a store's saved value) goes beside the JSON text rather than inside it: escaped into the text
// here and parsed out of it on the page, megabytes would be copied twice more on the page's thread.
inline constexpr size_t kLargeAnswerText = 64 * 1024;
struct AnswerParts {
  std::string text;                  // the envelope as JSON text, the large text taken out (null)
  std::optional<std::string> field;  // where it goes back: "" for the answer itself, else its field
  std::string value;                 // the large text
};
AnswerParts split_answer(Json envelope);

// "plugin:<service>|<command>" split; nullopt for an application command.
struct PluginName {
  std::string service;
  std::string command;
};
std::optional<PluginName> split_plugin_name(std::string_view cmd);

// Whether `uri` is of our own scheme.
bool is_own_scheme(std::string_view uri);

// Scheme of a link the shell hands to the system instead of following it in the window.
bool is_external_scheme(std::string_view uri);

}  // namespace kavrin::shell
