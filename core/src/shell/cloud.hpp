// The cloud service's transport: one request from the page to a path of the configured origin. Kept
// apart from the plugin so its rules (which origins, methods, paths and headers) are tested directly.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/http.hpp"

namespace kavrin::shell::cloud {

// A request that is refused or cannot be answered; the text goes to the page as it is.
struct CloudError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kNotConfigured = "The cloud service is not configured in this build.";

// https to any host, or plain http to 127.0.0.1 only: bearer tokens never cross a network in clear.
bool origin_allowed(std::string_view origin);

struct Request {
  std::string method;
  std::string path;
  HttpHeaders headers;  // already checked for names and line breaks
  std::optional<std::string> body;
};

struct Answer {
  long status = 0;
  std::string body;  // empty for 204
};

// Checks the request against the origin and sends it (30 s). Throws CloudError: kNotConfigured for an
// empty or refused origin, a refusal for a method, path or header it does not send, and
// "network error: …" when the transport fails.
Answer send(const std::string& origin, const Request& req);

}  // namespace kavrin::shell::cloud
