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
