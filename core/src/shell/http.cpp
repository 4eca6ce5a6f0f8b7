/*
 * Runs one blocking libcurl transfer per call, each on a fresh handle that is released when the
 * call returns or throws. Both entry points let prepare fill the handle from the request, attach
 * their own body writer, then call perform, which turns a curl failure into HttpError.
 * http_request gathers the body in a string, while http_download passes it piece by piece to the
 * sink. An HTTP error status such as 404 is not a failure here: it comes back as the status for
 * the caller to check.
 */
#include "shell/http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace kavrin::shell {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl is given the addresses of error and headers and does not copy them, so the Easy must stay
// in place until the transfer ends.
struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    global_init();
    h = curl_easy_init();
    if (!h) throw HttpError("could not start an HTTP request");
  }
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

void prepare(Easy& e, const HttpRequest& req) {
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.error);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  // This limit covers the whole transfer, body included, so a long download needs more than the
  // default 30 seconds; 0 means no limit.
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, "Kavrin/" KAVRIN_VERSION);
  // A proxy from the environment is used, but never for this computer's own addresses.
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  for (const auto& [k, v] : req.headers) e.headers = curl_slist_append(e.headers, (k + ": " + v).c_str());
  if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  // POST, PUT and PATCH go out with a body even when none is given (length 0); DELETE has one only
  // when the request carries it.
  bool with_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                   (req.method == "DELETE" && req.body);
  if (req.method != "GET" && req.method != "POST" && req.method != "PUT" && req.method != "PATCH" &&
      req.method != "DELETE")
    throw HttpError("unsupported HTTP method " + req.method);
  if (with_body) {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    const std::string& b = req.body ? *req.body : std::string();
    // The size must be set before the copy: otherwise curl would measure the body with strlen and
    // cut it at the first zero byte.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
    curl_easy_setopt(e.h, CURLOPT_COPYPOSTFIELDS, b.c_str());
  }
  // The other verbs ride on the POST (or GET) set-up with their own name on the request line.
  if (req.method != "GET" && req.method != "POST") curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
}

void perform(Easy& e) {
  CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) throw HttpError(e.error[0] ? e.error : curl_easy_strerror(rc));
}

// Returning anything other than the number of bytes received would make curl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

struct StreamState {
  CURL* h;
  const HttpStream* sink;
  bool started = false;
  long status = 0;
};

// The first piece fixes the status and triggers on_start. For a 404 with a 300-byte body neither
// callback runs, yet 300 is returned so that the transfer finishes normally and the caller gets
// the status.
size_t stream_write(char* p, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  if (!st->started) {
    st->started = true;
    curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &st->status);
    if (st->status >= 200 && st->status < 300 && st->sink->on_start) {
      // curl leaves -1 here when the length is unknown, which on_start receives as nullopt.
      curl_off_t len = -1;
      curl_easy_getinfo(st->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      st->sink->on_start(len >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(len)) : std::nullopt);
    }
  }
  if (st->status >= 200 && st->status < 300 && st->sink->on_data) st->sink->on_data(p, size * n);
  return size * n;
}

}  // namespace

HttpResponse http_request(const HttpRequest& req) {
  Easy e;
  prepare(e, req);
  HttpResponse out;
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &out.body);
  perform(e);
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

long http_download(const HttpRequest& req, const HttpStream& sink) {
  Easy e;
  prepare(e, req);
  StreamState st{e.h, &sink};
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &st);
  perform(e);
  // Read again from the handle because st.status is still 0 when no body piece arrived.
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  // An empty body never reached the writer: the start still belongs to a good answer.
  if (!st.started && status >= 200 && status < 300 && sink.on_start) sink.on_start(std::optional<uint64_t>(0));
  return status;
}

}  // namespace kavrin::shell
