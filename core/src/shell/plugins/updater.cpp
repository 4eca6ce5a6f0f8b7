// The updater service ("plugin:updater|…") and the cloud service ("plugin:cloud|…"): both talk only to
// the release/cloud address fixed by the build, and do their network work on the blocking pool.
#include <strings.h>
#include <sys/utsname.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "shell/cloud.hpp"
#include "shell/http.hpp"
#include "shell/shell_impl.hpp"
#include "shell/updater.hpp"
#include "util/utf8.hpp"

namespace kavrin::shell {

namespace {

// This tag heads the log lines written by the two updater jobs.
constexpr std::string_view kTarget = "kavrin_lib::shell::updater";

// Guards g_updates and g_next_rid together. Check jobs write them from pool threads while
// updater_download_and_install looks entries up on the calling thread, so every access needs this
// lock.
std::mutex g_mu;
std::map<uint64_t, updater::Update> g_updates;
uint64_t g_next_rid = 1;

// Maps two alternative spellings to one name each, for example "arm64" to "aarch64" and "amd64" to
// "x86_64". Other names pass through unchanged, and a failing uname counts as "x86_64".
std::string machine_arch() {
  utsname u{};
  std::string m = ::uname(&u) == 0 ? u.machine : "x86_64";
  if (m == "amd64") m = "x86_64";
  if (m == "arm64") m = "aarch64";
  return m;
}

// Reads the shell, whose context belongs to the main thread, so it must run before a job is
// posted. The job then carries its own copy.
updater::Config config_of(Shell& s) {
  updater::Config cfg;
  cfg.base_url = s.context().cloud_url;
  cfg.pubkey = s.context().updater_pubkey;
  cfg.arch = machine_arch();
  cfg.current_version = s.context().version;
  cfg.executable = updater::installed_executable();
  cfg.download_dir = s.handle()->paths().cache_dir / "updates";
  return cfg;
}

// An empty value passes, an empty name does not. A line break in a value could end the header
// early and start another one, so it is refused. The loop uses unsigned char because isalnum is
// undefined for negative values.
bool header_ok(const std::string& name, const std::string& value) {
  if (name.empty() || value.find_first_of("\r\n") != std::string::npos) return false;
  for (unsigned char ch : name)
    if (!std::isalnum(ch) && ch != '-') return false;
  return true;
}

// Header objects from the page: names of letters, digits and "-", values without line breaks.
HttpHeaders headers_of(PluginCall& c, const std::vector<std::string_view>& allowed) {
  HttpHeaders out;
  const Json& h = c.value("headers");
  if (h.is_null()) return out;
  if (!h.is_object()) throw PluginArgError(argument_refusal("headers", c.command, "invalid type: " + json::unexpected(h) + ", expected a map"));
  for (auto it = h.begin(); it != h.end(); ++it) {
    // The first header that fails throws, so the call ends before its job is posted; no header is
    // silently dropped.
    if (!it.value().is_string() || !header_ok(it.key(), it.value().get<std::string>()))
      throw PluginArgError("the header " + it.key() + " cannot be sent");
    // An empty list lets any well-formed name through. Otherwise the comparison ignores case, so
    // "content-type" matches "Content-Type". The view is copied into a string because strcasecmp
    // needs a terminating zero.
    if (!allowed.empty() && std::find_if(allowed.begin(), allowed.end(), [&](std::string_view a) {
          return strcasecmp(std::string(a).c_str(), it.key().c_str()) == 0;
        }) == allowed.end())
      throw PluginArgError("the header " + it.key() + " cannot be sent");
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

struct CheckJob {
  std::shared_ptr<Reply> reply;
  updater::Config cfg;
  std::chrono::milliseconds timeout;
  HttpHeaders headers;
  void operator()() {
    try {
      auto found = updater::check(cfg, timeout, headers);
      // Finding no update is a normal answer: the page gets null, no id is used up and nothing is
      // stored.
      if (!found) return reply->resolve(nullptr);
      uint64_t rid;
      {
        // The entry is stored before the reply goes out, so the page can use the id at once. The
        // lock covers only the table, not the logging or the reply.
        std::lock_guard lk(g_mu);
        rid = g_next_rid++;
        g_updates[rid] = *found;
      }
      log::info(kTarget, "update " + found->version + " is available");
      // An empty date or empty notes reach the page as null, not as an empty string.
      reply->resolve(Json{{"rid", rid},
                          {"currentVersion", cfg.current_version},
                          {"version", found->version},
                          {"date", found->date.empty() ? Json(nullptr) : Json(found->date)},
                          {"body", found->notes.empty() ? Json(nullptr) : Json(found->notes)}});
    } catch (const std::exception& e) {
      log::warn(kTarget, std::string("update check failed: ") + e.what());
      reply->reject(std::string(e.what()));
    }
  }
};

// Progress goes to the page coalesced, so a large package does not flood it with events.
struct ProgressEvents {
  AppHandle app;
  uint64_t rid;
  size_t pending = 0;
  // Starts at the clock's epoch, so the first chunk normally counts as overdue and is reported at
  // once.
  std::chrono::steady_clock::time_point last{};
  void send(const char* event, Json data) {
    app->emit("updater://progress", Json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
  }
  // Reports the bytes since the previous flush, not a running total, so the receiver has to add
  // them up. With nothing pending it sends no event and leaves the time alone.
  void flush() {
    if (pending == 0) return;
    send("Progress", Json{{"chunkLength", pending}});
    pending = 0;
    last = std::chrono::steady_clock::now();
  }
};

struct InstallJob {
  std::shared_ptr<Reply> reply;
  updater::Config cfg;
  updater::Update update;
  AppHandle app;
  uint64_t rid;
  void operator()() {
    // The three callbacks hold references to this local, so they must not be called after
    // operator() has returned.
    ProgressEvents ev{app, rid};
    updater::Progress p;
    p.started = [&ev](std::optional<uint64_t> len) {
      ev.send("Started", Json{{"contentLength", len ? Json(*len) : Json(nullptr)}});
    };
    p.chunk = [&ev](size_t n) {
      ev.pending += n;
      // Flushes at 262144 pending bytes or when more than 100 ms have passed since the last flush.
      // With quick chunks of 16384 bytes, the sixteenth triggers it; a slow download reports each
      // late chunk.
      if (ev.pending >= (256u << 10) || std::chrono::steady_clock::now() - ev.last > std::chrono::milliseconds(100)) ev.flush();
    };
    p.finished = [&ev] {
      // Sends the bytes still below both limits first, so the reported lengths are complete before
      // "Finished".
      ev.flush();
      ev.send("Finished", nullptr);
    };
    try {
      updater::download_and_install(cfg, update, p);
      {
        // Erased only after success. A failed install leaves the entry in place, so the page can
        // try the same id again without a new check.
        std::lock_guard lk(g_mu);
        g_updates.erase(rid);
      }
      log::info(kTarget, "installed Kavrin " + update.version + " into " + cfg.executable.string());
      reply->resolve(nullptr);
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("update not installed: ") + e.what());
      reply->reject(std::string(e.what()));
    }
  }
};

void updater_check(PluginCall& c) {
  const Json& t = c.value("timeout");
  // Only an unsigned integer is taken. A missing, negative, fractional or textual timeout falls
  // back to 45000 ms without an error.
  std::chrono::milliseconds timeout(t.is_number_unsigned() ? t.get<uint64_t>() : 45000);
  HttpHeaders headers = headers_of(c, {});
  asio::post(Runtime::get().blocking(), CheckJob{c.reply, config_of(c.shell), timeout, std::move(headers)});
}

void updater_download_and_install(PluginCall& c) {
  uint64_t rid = c.number("rid");
  updater::Update update;
  {
    std::lock_guard lk(g_mu);
    auto it = g_updates.find(rid);
    if (it == g_updates.end()) return c.reply->reject("No update is known under this id; check again.");
    // Copied under the lock, so the job does not depend on the map entry, which another job may
    // erase.
    update = it->second;
  }
  asio::post(Runtime::get().blocking(), InstallJob{c.reply, config_of(c.shell), std::move(update), c.shell.handle(), rid});
}

// Serves both the separate download and the separate install command; c.name makes the rejection
// say which one was called.
void updater_separate(PluginCall& c) { c.reply->reject(c.name + " is not available in this build."); }

// cloud
void cloud_config(PluginCall& c) {
  c.reply->resolve(Json{{"baseUrl", c.shell.context().cloud_url}, {"cataloguePublicKey", c.shell.context().catalogue_pubkey}});
}

struct RequestJob {
  std::shared_ptr<Reply> reply;
  std::string origin;
  cloud::Request req;
  void operator()() {
    try {
      cloud::Answer res = cloud::send(origin, req);
      // A JSON string must be valid UTF-8, so the body is converted lossily; binary content does
      // not survive this unchanged. The status is passed on as it is, for the page to judge.
      reply->resolve(Json{{"status", res.status}, {"body", utf8_lossy(res.body)}});
    } catch (const std::exception& e) {
      reply->reject(std::string(e.what()));
    }
  }
};

void cloud_request(PluginCall& c) {
  const std::string& origin = c.shell.context().cloud_url;
  // Nothing leaves without an origin, and the arguments are not even looked at.
  if (origin.empty()) return c.reply->reject(cloud::kNotConfigured);
  cloud::Request req;
  req.method = c.text("method");
  req.path = c.text("path");
  // Unlike the update check, this call limits the header names: one outside this list throws and
  // nothing is posted.
  req.headers = headers_of(c, {"Authorization", "Content-Type", "Accept", "Cache-Control", "Pragma"});
  req.body = c.opt_text("body");
  // The job stores the origin as its own string, so the pool thread never reads the shell's
  // context.
  asio::post(Runtime::get().blocking(), RequestJob{c.reply, origin, std::move(req)});
}

}  // namespace

void register_updater_plugin(PluginTable& t) {
  t["updater|check"] = updater_check;
  t["updater|download_and_install"] = updater_download_and_install;
  t["updater|download"] = updater_separate;
  t["updater|install"] = updater_separate;
  t["cloud|config"] = cloud_config;
  t["cloud|request"] = cloud_request;
}

}  // namespace kavrin::shell
