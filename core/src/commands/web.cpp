// Commands of the web stack: nginx files and sites, certbot certificates, the ufw firewall. Each
// looks the session up and primes sudo with the given password (not nginx_sites), then runs its
// services/ operation, whose own checks come after the priming.
#include "base/error.hpp"
#include "commands/dispatch.hpp"
#include "commands/session_calls.hpp"
#include "commands/state.hpp"
#include "services/certbot.hpp"
#include "services/nginx.hpp"
#include "remote/sudo.hpp"
#include "services/ufw.hpp"

namespace kavrin::commands {

namespace {

// The std::any holds a SiteRequest by value, the type nginx_create_site asks for. A std::any gives
// its content back only under its exact type, so the two have to change together.
std::any decode_site_request(const Json& v) { return nginx::SiteRequest::from_json(v); }
std::any decode_rule_request(const Json& v) { return ufw::RuleRequest::from_json(v); }

// The keys in declaration order: either request may come as an array of its values.
constexpr std::string_view kSiteRequestFields[] = {"name",     "serverName", "proxyPass", "root",
                                                   "enable",   "issueTls",   "tlsEmail",  "advancedConfig"};
// Position decides the meaning in the array form: the second value is the port and the third is
// from. Inserting or reordering keys here changes how such arrays are read.
constexpr std::string_view kRuleRequestFields[] = {"action", "port", "from", "comment"};

// ---- nginx -----------------------------------------------------------------------------------------

Task<Json> nginx_read_file(CallContext& c) {
  // The pointer is a local of the coroutine, so it lasts across the next co_await, where the
  // operation works on *s. If priming throws, the file is not read.
  auto s = co_await primed_session(c);
  auto text = co_await nginx::read_file(*s, c.args.text("path"));
  co_return text;
}

Task<Json> nginx_write_file(CallContext& c) {
  auto s = co_await primed_session(c);
  co_await nginx::write_file(*s, c.args.text("path"), c.args.text("contents"));
  co_return nullptr;
}

// The text of the test is handed back as it is; nothing here turns its wording into a verdict.
Task<Json> nginx_test(CallContext& c) {
  auto s = co_await primed_session(c);
  auto text = co_await nginx::test_config(*s);
  co_return text;
}

// Makes no call to test_config of its own, so a caller who wants the test's text runs nginx_test
// as a separate command.
Task<Json> nginx_reload(CallContext& c) {
  auto s = co_await primed_session(c);
  co_await nginx::reload(*s);
  co_return nullptr;
}

Task<Json> nginx_sites(CallContext& c) {
  // Needs only the session id: the listing is started without the sudo step that the other
  // handlers here go through.
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  auto sites = co_await nginx::sites(*s);
  co_return list_json(sites);
}

Task<Json> nginx_set_enabled(CallContext& c) {
  auto s = co_await primed_session(c);
  // One command serves both directions, with the flag choosing between enabling and disabling the
  // named site.
  co_await nginx::set_enabled(*s, c.args.text("name"), c.args.flag("enabled"));
  co_return nullptr;
}

Task<Json> nginx_remove_site(CallContext& c) {
  auto s = co_await primed_session(c);
  co_await nginx::remove_site(*s, c.args.text("name"));
  co_return nullptr;
}

Task<Json> nginx_create_site(CallContext& c) {
  auto s = co_await primed_session(c);
  nginx::SiteRequest r = c.args.as<nginx::SiteRequest>("request");
  // The request is moved, as nothing here reads it afterwards. The answer is built from the site
  // that create_site returns, not from the request.
  auto site = co_await nginx::create_site(*s, std::move(r));
  co_return site.to_json();
}

// ---- certbot ---------------------------------------------------------------------------------------

Task<Json> certbot_issue(CallContext& c) {
  auto s = co_await primed_session(c);
  // All domains go into a single call with one email address, not one call per domain.
  auto text = co_await certbot::issue_certificate(*s, c.args.texts("domains"), c.args.text("email"));
  co_return text;
}

Task<Json> certbot_renew(CallContext& c) {
  auto s = co_await primed_session(c);
  // The name is read as optional, and its absence is passed on for certbot::renew to interpret.
  auto text = co_await certbot::renew(*s, c.args.opt_text("name"));
  co_return text;
}

Task<Json> certbot_certificates(CallContext& c) {
  auto s = co_await primed_session(c);
  auto certs = co_await certbot::certificates(*s);
  co_return list_json(certs);
}

// ---- ufw -------------------------------------------------------------------------------------------

Task<Json> ufw_status(CallContext& c) {
  auto s = co_await primed_session(c);
  auto st = co_await ufw::status(*s);
  co_return st.to_json();
}

Task<Json> ufw_set_enabled(CallContext& c) {
  auto s = co_await primed_session(c);
  co_await ufw::set_enabled(*s, c.args.flag("enabled"));
  co_return nullptr;
}

Task<Json> ufw_add_rule(CallContext& c) {
  auto s = co_await primed_session(c);
  ufw::RuleRequest r = c.args.as<ufw::RuleRequest>("request");
  co_await ufw::add_rule(*s, std::move(r));
  co_return nullptr;
}

Task<Json> ufw_delete_rule(CallContext& c) {
  auto s = co_await primed_session(c);
  // ufw numbers its rules by position and closes the gap after a deletion: once rule 2 is gone,
  // the former rule 3 is rule 2. A caller removing several should list them again each time or go
  // from the highest number down.
  co_await ufw::delete_rule(*s, static_cast<uint32_t>(c.args.unsigned_("number")));
  co_return nullptr;
}

Task<Json> ufw_allow_ports(CallContext& c) {
  auto s = co_await primed_session(c);
  // The whole list is passed in one call, so this handler has no loop that could stop between two
  // ports.
  co_await ufw::allow_ports(*s, c.args.ports("ports"));
  co_return nullptr;
}

}  // namespace

void bind_web(Binder& b) {
  b.async("nginx_read_file", nginx_read_file);
  b.async("nginx_write_file", nginx_write_file);
  b.async("nginx_test", nginx_test);
  b.async("nginx_reload", nginx_reload);
  b.async("nginx_sites", nginx_sites);
  b.async("nginx_set_enabled", nginx_set_enabled);
  b.async("nginx_remove_site", nginx_remove_site);
  b.async("nginx_create_site", nginx_create_site);
  // Ties the record's name to its decoder and its key order. A field added to the request needs
  // its key in the list too, at the place where array callers will put it.
  b.record("NginxSiteRequest", decode_site_request, kSiteRequestFields);
  b.async("certbot_issue", certbot_issue);
  b.async("certbot_renew", certbot_renew);
  b.async("certbot_certificates", certbot_certificates);
  b.async("ufw_status", ufw_status);
  b.async("ufw_set_enabled", ufw_set_enabled);
  b.async("ufw_add_rule", ufw_add_rule);
  b.async("ufw_delete_rule", ufw_delete_rule);
  b.async("ufw_allow_ports", ufw_allow_ports);
  b.record("UfwRuleRequest", decode_rule_request, kRuleRequestFields);
}

}  // namespace kavrin::commands
