/*
 * Implements both ends of the page-to-core call path. user_script produces the JavaScript that
 * posts numbered calls carrying the launch token; parse_call reads such a message, check_caller
 * decides whether it may go on, and split_plugin_name separates service commands from application
 * ones. split_answer then packs the result in the form the script's __answer expects. The token
 * given to user_script must be the one given to check_caller, and the message and answer shapes
 * must change on both sides together.
 */
#include "shell/bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <random>

#include "util/hex.hpp"

namespace kavrin::shell {

// Reads 32 bytes from the system's random device. A failed open or a short read falls back to
// std::random_device, which refills the whole buffer, so no uninitialised byte reaches the token.
std::string new_launch_token() {
  unsigned char bytes[32];
  bool ok = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ok = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
  }
  if (!ok) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The script does nothing in a subframe, on another scheme, or where the bridge already exists.
// Each call is entered in `pending` before it is posted, because __answer drops an answer whose
// number is not waiting. A string reply to the post is a refusal and settles the call; another
// reply means the answer comes later through __answer, which removes the entry first, so a
// repeated answer has no effect.
std::string user_script(std::string_view token) {
  // Arguments nested more than one level deep, or holding arrays, take the JSON round trip instead
  // of the field copy. Events that arrive before a sink is set are queued up to 1000, the oldest
  // dropped first. A drag starts after 4 pixels of combined horizontal and vertical travel: 3
  // across and 1 down is enough.
  std::string s = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__KAVRIN__ || location.protocol !== 'kavrin:') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kavrin;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = '@TOKEN@';
  let sink = null;
  const early = [];
  const bridge = {};
  // Calls waiting for their answer, by number. The shell answers each through __answer with the
  // answer as JSON text; the message's own promise only says whether the call was taken.
  const pending = new Map();
  let next = 1;
  // A call's arguments go as a plain copy. Flat ones (texts, numbers, flags, and maps of texts such as
  // a request's headers) are copied field by field: a round trip through JSON text would copy a large
  // text (a store's saved value, a request's body) twice more and parse it once.
  const scalar = function (v) {
    return typeof v === 'string' || typeof v === 'boolean' || v === null || (typeof v === 'number' && Number.isFinite(v));
  };
  const flatCopy = function (o, nested) {
    if (Object.getPrototypeOf(o) !== Object.prototype) return null;
    const copy = {};
    for (const k of Object.keys(o)) {
      const v = o[k];
      if (scalar(v)) copy[k] = v;
      else if (nested && v !== null && typeof v === 'object' && !Array.isArray(v)) {
        const inner = flatCopy(v, false);
        if (!inner) return null;
        copy[k] = inner;
      } else return null;
    }
    return copy;
  };
  const plainCopy = function (args) {
    return flatCopy(args, true) || JSON.parse(JSON.stringify(args));
  };
  Object.defineProperty(bridge, 'invoke', {
    enumerable: true,
    value: function invoke(cmd, args) {
      let message;
      const id = next++;
      try {
        message = { cmd: String(cmd), args: args === undefined || args === null ? {} : plainCopy(args), token: token, id: id };
      } catch (err) {
        return Promise.reject(String(err));
      }
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        post(message).then(function (text) {
          if (typeof text !== 'string') return;  // taken: the answer follows
          pending.delete(id);
          const refusal = JSON.parse(text);
          reject(refusal && Object.prototype.hasOwnProperty.call(refusal, 'err') ? refusal.err : refusal);
        }, function (err) {
          pending.delete(id);
          reject(String(err));
        });
      });
    },
  });
  // A large text of the answer comes as `value`, to be put back where `field` says ('' for the
  // answer itself, else the name of its field); see split_answer.
  Object.defineProperty(bridge, '__answer', {
    enumerable: false,
    value: function (id, text, field, value) {
      const waiting = pending.get(id);
      if (!waiting) return;
      pending.delete(id);
      let answer;
      try {
        answer = JSON.parse(text);
      } catch (err) {
        waiting.reject(String(err));
        return;
      }
      if (typeof field === 'string' && answer && typeof answer === 'object') {
        const key = Object.prototype.hasOwnProperty.call(answer, 'ok') ? 'ok' : 'err';
        if (field === '') answer[key] = value;
        else if (answer[key] && typeof answer[key] === 'object') answer[key][field] = value;
      }
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'err')) waiting.reject(answer.err);
      else waiting.resolve(answer ? answer.ok : null);
    },
  });
  // Events that arrive before the interface installs its sink are kept and handed over then.
  Object.defineProperty(bridge, '__emit', {
    enumerable: true,
    get: function () {
      return sink || function (event, payload) {
        early.push([event, payload]);
        if (early.length > 1000) early.shift();
      };
    },
    set: function (fn) {
      sink = typeof fn === 'function' ? fn : null;
      if (!sink) return;
      for (const [event, payload] of early.splice(0)) {
        try { sink(event, payload); } catch (err) { console.error(err); }
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, '__KAVRIN__', { value: bridge, enumerable: false, configurable: false, writable: false });
  // Title-bar drag regions: an element marked data-kavrin-drag-region (not its buttons or other
  // children) moves the window when dragged and toggles maximize on a double click. The move starts
  // once the pointer travels, as a desktop title bar's does: started on the press, the window
  // manager's grab would swallow the second click of a double click.
  let armed = null;
  document.addEventListener('mousedown', function (e) {
    const t = e.target;
    armed = null;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute('data-kavrin-drag-region')) return;
    if (e.detail === 2) bridge.invoke('plugin:window|internal_toggle_maximize', { label: 'main' }).catch(function () {});
    else armed = { x: e.screenX, y: e.screenY };
  }, true);
  document.addEventListener('mousemove', function (e) {
    if (!armed) return;
    if ((e.buttons & 1) === 0) { armed = null; return; }
    if (Math.abs(e.screenX - armed.x) + Math.abs(e.screenY - armed.y) < 4) return;
    armed = null;
    bridge.invoke('plugin:window|start_dragging', { label: 'main' }).catch(function () {});
  }, true);
  document.addEventListener('mouseup', function () { armed = null; }, true);
})();
)JS";
  // Replaces the first occurrence only, so the marker must stay in the script exactly once; if it
  // were gone, replace would throw out_of_range. The token lands unescaped inside a quoted
  // JavaScript literal, which hex digits cannot break.
  s.replace(s.find("@TOKEN@"), 7, token);
  return s;
}

namespace {
// Text GVariant can carry as a string: valid UTF-8 without NUL (the JSON text escapes the others).
bool plain_text(const std::string& t) {
  // The size test comes first, so short texts skip both scans. A text of 65535 bytes stays in the
  // JSON; one of 65536 qualifies.
  return t.size() >= kLargeAnswerText && t.find('\0') == std::string::npos && g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr);
}
}  // namespace

// Takes at most one text out: the answer itself or the first qualifying direct field. {"ok":
// {"body": <70000 bytes>, "status": 200}} gives field "body", the 70000 bytes as value, and a text
// in which body is null. Texts nested deeper, and further large fields, stay in the JSON.
AnswerParts split_answer(Json envelope) {
  AnswerParts out;
  // Only a one-member envelope is split, since the member's name is not passed on and the page
  // works it out as "ok" or "err".
  if (envelope.is_object() && envelope.size() == 1) {
    Json& inner = envelope.begin().value();
    if (inner.is_string() && plain_text(inner.get_ref<const std::string&>())) {
      out.value = std::move(inner.get_ref<std::string&>());
      out.field = "";
      // The string was just moved from and its content is unspecified, so null takes its place
      // before the envelope is written out.
      inner = nullptr;
    } else if (inner.is_object()) {
      for (auto& [k, v] : inner.items()) {
        if (!v.is_string() || !plain_text(v.get_ref<const std::string&>())) continue;
        out.value = std::move(v.get_ref<std::string&>());
        out.field = k;
        v = nullptr;
        // AnswerParts has room for one text. Stopping here keeps a second large field from
        // overwriting the first.
        break;
      }
    }
  }
  // Must come after the extraction, or the large text would be escaped into the JSON after all.
  out.text = json::dump_text(envelope);
  return out;
}

// Only a string cmd is required. A missing or non-string token stays empty, which check_caller
// then refuses, and args that are missing or null become an empty object. Other args pass through
// whatever their type, so a command cannot assume an object.
std::optional<BridgeCall> parse_call(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return std::nullopt;
  BridgeCall c;
  c.cmd = cmd->get<std::string>();
  if (auto a = m.find("args"); a != m.end() && !a->is_null()) c.args = *a;
  if (auto t = m.find("token"); t != m.end() && t->is_string()) c.token = t->get<std::string>();
  // A negative, fractional or textual id is ignored and leaves the field unset; the call itself is
  // still accepted.
  if (auto i = m.find("id"); i != m.end() && i->is_number_unsigned()) c.id = i->get<uint64_t>();
  return c;
}

namespace {
// An empty launch token matches nothing, not even an empty token in the call.
bool same_token(std::string_view a, std::string_view b) {
  // Compared without an early exit, so timing says nothing about the token.
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  // Any differing bit stays set in diff: "b" against "c" is 0x62 ^ 0x63 = 1, and later equal bytes
  // cannot clear it.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

bool is_own_scheme(std::string_view uri) {
  return uri.size() > kScheme.size() + 1 && uri.substr(0, kScheme.size()) == kScheme && uri[kScheme.size()] == ':';
}

bool is_external_scheme(std::string_view uri) {
  std::string lower(uri.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("http:") || lower.starts_with("https:") || lower.starts_with("mailto:") ||
         lower.starts_with("tel:");
}

// The tests run in the order token, window, page, and the first to fail supplies the reason. The
// token comes first, so a call without it learns nothing about the other two conditions.
std::optional<std::string> check_caller(const BridgeCall& call, std::string_view launch_token, const Caller& caller) {
  const std::string refusal = "Command " + call.cmd + " not allowed: ";
  if (!same_token(call.token, launch_token)) return refusal + "the call did not come from the window's own page";
  if (caller.window_label != "main") return refusal + "window " + std::string(caller.window_label) + " is not the main window";
  if (!is_own_scheme(caller.page_uri)) return refusal + "the page is not the embedded interface";
  return std::nullopt;
}

// "plugin:window|start_dragging" gives "window" and "start_dragging". Only the first bar splits,
// so a later one stays in the command.
std::optional<PluginName> split_plugin_name(std::string_view cmd) {
  constexpr std::string_view prefix = "plugin:";
  if (cmd.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = cmd.substr(prefix.size());
  size_t bar = rest.find('|');
  // Without a bar the name still counts as a service call, with an empty command, rather than
  // passing for an application command.
  if (bar == std::string_view::npos) return PluginName{std::string(rest), {}};
  return PluginName{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

}  // namespace kavrin::shell
