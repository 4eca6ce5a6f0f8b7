/*
 * Gatekeeps and sends the page's requests to the cloud service. send checks in turn the origin,
 * the method, the path and the header names, and throws CloudError at the first that fails, so
 * http_request gets only a request that passed them all. The same trimming runs before the origin
 * check and before the URL is joined, so the origin that was checked is the one that is used. The
 * code keeps no state between calls.
 */
#include "shell/cloud.hpp"

#include <strings.h>

#include <algorithm>
#include <array>

namespace kavrin::shell::cloud {

namespace {

constexpr std::array<std::string_view, 5> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::array<std::string_view, 5> kHeaders{"Authorization", "Content-Type", "Accept", "Cache-Control", "Pragma"};

std::string trimmed(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// Only a path on the configured origin: never a full address, nothing that could change the host.
bool path_ok(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path[1] == '/' || path.find('\\') != std::string::npos) return false;
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass, while as a signed char
  // they would be negative and count as 0x20 or less.
  return std::none_of(path.begin(), path.end(), [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f || ch == '#'; });
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  std::string o = trimmed(std::string(origin));
  auto authority_ok = [](std::string_view rest) {
    // Scheme and host only (an optional port): no user part, path, query or fragment.
    return !rest.empty() && rest.find_first_of("/?#@\\ ") == std::string_view::npos;
  };
  if (o.starts_with("https://")) return authority_ok(std::string_view(o).substr(8));
  if (!o.starts_with("http://")) return false;
  std::string_view rest = std::string_view(o).substr(7);
  if (!authority_ok(rest)) return false;
  if (rest == "127.0.0.1") return true;
  if (!rest.starts_with("127.0.0.1:")) return false;
  std::string_view port = rest.substr(10);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Answer send(const std::string& origin, const Request& r) {
  if (origin.empty() || !origin_allowed(origin)) throw CloudError(kNotConfigured);
  if (std::find(kMethods.begin(), kMethods.end(), r.method) == kMethods.end())
    throw CloudError("the method " + r.method + " cannot be sent");
  if (!path_ok(r.path)) throw CloudError("the path " + r.path + " is not a path of the cloud service");
  for (const auto& [name, value] : r.headers) {
    // Header names match in any letter case, while the method above must match exactly:
    // authorization passes, get is refused.
    bool known = std::any_of(kHeaders.begin(), kHeaders.end(),
                             [&](std::string_view a) { return strcasecmp(std::string(a).c_str(), name.c_str()) == 0; });
    if (!known) throw CloudError("the header " + name + " cannot be sent");
  }
  HttpRequest req;
  req.method = r.method;
  req.url = trimmed(origin) + r.path;
  req.headers = r.headers;
  req.body = r.body;
  req.timeout = std::chrono::seconds(30);
  HttpResponse res;
  try {
    res = http_request(req);
  } catch (const HttpError& e) {
    throw CloudError(std::string("network error: ") + e.what());
  }
  Answer out{res.status, std::move(res.body)};
  if (out.status == 204) out.body.clear();
  return out;
}

}  // namespace kavrin::shell::cloud
