// A small blocking HTTP client (libcurl) for the shell's updater and cloud services. Only http and
// https, also after redirects; a transport failure throws HttpError with curl's reason.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavrin::shell {

struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = false;
};

HttpResponse http_request(const HttpRequest& req);

// Streams a body: `on_start` gets the content length when the server names one, `on_data` each piece.
// Answers the status; the body goes only to `on_data` for a 2xx answer.
struct HttpStream {
  std::function<void(std::optional<uint64_t>)> on_start;
  std::function<void(const char*, size_t)> on_data;
};
long http_download(const HttpRequest& req, const HttpStream& sink);

}  // namespace kavrin::shell
