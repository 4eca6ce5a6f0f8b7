// Commands of the port-forward tunnels: open, list and close.
#include "commands/dispatch.hpp"
#include "base/error.hpp"
#include "forward/forward.hpp"
#include "commands/state.hpp"

namespace kavrin::commands {

namespace {

std::any decode_forward_request(const Json& v) { return ForwardRequest::from_json(v); }

// The session is looked up before the request is read, and the tunnel is answered as JSON once
// open_forward has completed.
Task<Json> forward_open(CallContext& c) {
  auto session = co_await lookup_session(*c.state, c.args.text("sessionId"));
  // The type named here must be the one decode_forward_request returns for the record bound as
  // "ForwardRequest".
  ForwardRequest request = c.args.as<ForwardRequest>("request");
  // This is a copy, so the move below empties only the local and the state keeps its registry.
  auto registry = c.state->forwards;
  auto tunnel = co_await open_forward(std::move(registry), std::move(session), std::move(request));
  co_return tunnel.to_json();
}

// No session is looked up: sessionId may be absent and is passed on as it came. With no tunnels
// the answer is an empty array, not null.
Task<Json> forward_list(CallContext& c) {
  auto registry = c.state->forwards;
  auto session = c.args.opt_text("sessionId");
  auto tunnels = co_await list_forwards(std::move(registry), std::move(session));
  Json out = Json::array();
  for (auto& t : tunnels) out.push_back(t.to_json());
  co_return out;
}

Task<Json> forward_close(CallContext& c) {
  auto registry = c.state->forwards;
  std::string id = c.args.text("tunnelId");
  co_await close_forward(std::move(registry), std::move(id));
  co_return nullptr;
}

}  // namespace

void bind_forward(Binder& b) {
  b.async("forward_open", forward_open);
  b.async("forward_list", forward_list);
  b.async("forward_close", forward_close);
  b.record("ForwardRequest", decode_forward_request);
}

}  // namespace kavrin::commands
