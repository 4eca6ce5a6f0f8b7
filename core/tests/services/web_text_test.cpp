// The web stack's pure parts: the nginx path rule, normaliser and heredoc writer, the site and domain
// rules, the listing parser, the templates and creation checks; certbot's commands and listing parser
// with a fixed clock; ufw's status parser and rule commands.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "services/certbot.hpp"
#include "services/nginx.hpp"
#include "services/ufw.hpp"
#include "util/format.hpp"

using namespace kavrin;

namespace {

// The message of the CoreError `f` throws, or "" when it succeeds.
template <typename F>
std::string refusal(F&& f) {
  // Any exception other than CoreError passes through and fails the calling test. A CoreError with
  // an empty message would look like success, so the checks here depend on refusals carrying text.
  try {
    f();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "";
}

}  // namespace

TEST(NginxText, PathRule) {
  // Blanks around the path are tolerated, a space inside it is allowed, and the folder itself
  // passes as long as it ends in its slash.
  for (const char* good : {"/etc/nginx/", "/etc/nginx/nginx.conf", " /etc/nginx/nginx.conf ", "/etc/nginx/a b.conf"})
    EXPECT_EQ(refusal([&] { nginx::path_check(good); }), "") << good;
  // Built by concatenation because a plain literal converts to std::string only up to the first
  // NUL. It would shrink to "/etc/nginx/a", which is a path the rule accepts, and the case would
  // test nothing.
  std::string nul = std::string("/etc/nginx/a") + '\0' + "b";
  // The near misses "/etc/nginxx/a.conf" and "/etc/nginx-old/a" would pass a prefix test that left
  // out the final slash. "..x" is an ordinary file name, not a step to the parent, yet it is
  // refused too. The elements are std::string so that the NUL case keeps its full length.
  for (std::string bad : {std::string("/etc/nginx"), std::string("/etc/nginxx/a.conf"), std::string("/etc/nginx-old/a"),
                          std::string("/etc/nginx/../passwd"), std::string("/etc/nginx/sites-available/..x"), nul,
                          std::string("etc/nginx/a"), std::string("")})
    EXPECT_EQ(refusal([&] { nginx::path_check(bad); }), "Path must be a file under /etc/nginx/.") << bad;
}

// The expected result is either empty, when the input is all whitespace, or a text ending in
// exactly one newline, with each CRLF turned into LF. Lines that look like shell commands or
// markers get no special treatment wherever they stand.
TEST(NginxText, NormaliserDropsOnlyTrailingAddedLines) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  \n\t\n", ""},
      {"a\n\n\n\n", "a\n"},
      {"a", "a\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb", "a\rb\n"},  // a lone carriage return stays in its line
      // The user's own last lines stay, whatever they say.
      {"a\nKAVRIN_NGINX\nsudo -n nginx -t && sudo -n systemctl reload nginx",
       "a\nKAVRIN_NGINX\nsudo -n nginx -t && sudo -n systemctl reload nginx\n"},
      {"a\nKAVRIN_NGINX_7 \n  sudo -n ln -sfn x y\n\n", "a\nKAVRIN_NGINX_7 \n  sudo -n ln -sfn x y\n"},
      {"KAVRIN_NGINX\nmid\nsudo -n nginx -t\nend\n", "KAVRIN_NGINX\nmid\nsudo -n nginx -t\nend\n"},
  };
  for (auto& c : cases) EXPECT_EQ(nginx::normalize_config_text(c.in), c.out) << c.in;
  // Stable: a read text written back is the same text.
  auto once = nginx::normalize_config_text("x {\r\n}\r\n\r\n");
  // The first pass turns the CRLF pairs into LF and drops the blank last line, giving "x {\n}\n".
  // The second pass must find nothing left to change, or repeated saves of an untouched file would
  // keep altering it.
  EXPECT_EQ(nginx::normalize_config_text(once), once);
}

// A domain needs at least two labels, except for localhost in any case. A label has 1 to 63 ASCII
// letters, digits or hyphens, with no hyphen at either end. An IPv4 address passes because it
// reads as four such labels. Surrounding blanks are ignored, and a wildcard is not a domain here.
TEST(NginxText, DomainRule) {
  struct Case {
    std::string value;
    bool domain;
  } cases[] = {
      {"a.b", true},
      {"localhost", true},
      {"LOCALHOST", true},
      {" LocalHost ", true},
      {"192.168.0.1", true},
      {"xn--abc-def.example", true},
      {"My.Example.COM", true},
      {" a.b ", true},
      {"", false},
      {"   ", false},
      {"single", false},
      {"a..b", false},
      {".a.b", false},
      {"a.b.", false},
      {"-a.b", false},
      {"a-.b", false},
      {std::string(64, 'a') + ".b", false},
      {std::string(63, 'a') + ".b", true},
      {"a_b.c", false},
      {"ex\xc3\xa4mple.com", false},
      {"*.example.com", false},
  };
  for (auto& c : cases) EXPECT_EQ(nginx::is_valid_domain(c.value), c.domain) << "'" << c.value << "'";
  // 253 bytes pass, 254 do not.
  std::string long_name;
  while (long_name.size() < 253) long_name += std::string(long_name.empty() ? "" : ".") + std::string(50, 'a');
  // The loop gives lengths 50, 101, 152, 203 and 254, so the cut to 253 removes one letter from
  // the fifth label and leaves it 49 long. The dot replacement below matters when the label length
  // is changed: a name ending in a dot would be refused for that reason and not for its size.
  long_name.resize(253);
  if (long_name.back() == '.') long_name.back() = 'b';
  EXPECT_TRUE(nginx::is_valid_domain(long_name));
  // The extra letter makes the last label 50 bytes, still well under 63, so the total length is
  // the one limit this name breaks.
  EXPECT_FALSE(nginx::is_valid_domain(long_name + "b"));
}

// This rule is looser than the one for creating a site: "default" and "my_site" are fine here,
// while plan_site refuses "default" and asks for a domain. Two dots in a row are refused even in
// the middle of a name, and so are bytes outside ASCII.
TEST(NginxText, SiteNameRule) {
  for (const char* good : {"default", "my_site", "a.example.com", "  default  ", "A-1"})
    EXPECT_EQ(refusal([&] { nginx::site_name_check(good); }), "") << good;
  for (const char* bad : {"", "   ", "a b", "a/b", "a..b", "..", "caf\xc3\xa9"})
    EXPECT_EQ(refusal([&] { nginx::site_name_check(bad); }),
              "Site name must be a simple identifier (letters, digits, .-_).")
        << bad;
}

TEST(NginxText, ListingParser) {
  ExecOutput out;
  out.ended_known = true;
  // A row is name, enabled flag, path and enabled path, separated by tabs. The row "two" has too
  // few fields and is skipped, as is the empty line. The row "Z" has no fourth field at all and
  // still counts.
  out.stdout_text = "b\t0\t/etc/nginx/sites-available/b\t\n"
                    "default\t1\t/etc/nginx/sites-available/default\t/etc/nginx/sites-enabled/default\n"
                    "two\t1\n"
                    "\n"
                    "a\t1\t/etc/nginx/sites-available/a\t/x\ty\r\n"
                    "Z\t0\t/etc/nginx/sites-available/Z\n";
  auto sites = nginx::parse_listing(out);
  std::vector<std::string> names;
  for (auto& s : sites) names.push_back(s.name);
  // The order is by byte value and not by input position, so the capital "Z" comes before the
  // small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "b", "default"}));
  // The fourth field takes the rest of the line, so a tab inside the link path survives, while the
  // carriage return at the end is cut.
  EXPECT_EQ(sites[1], (nginx::Site{"a", true, "/etc/nginx/sites-available/a", "/x\ty"}));
  // An empty fourth field, as here, and a missing one, as for "Z", both mean that there is no
  // enabled path.
  EXPECT_EQ(sites[2], (nginx::Site{"b", false, "/etc/nginx/sites-available/b", std::nullopt}));
  EXPECT_EQ(sites[0].enabled_path, std::nullopt);

  out.stdout_text = "";
  // No output without a failing status is a valid empty list, not an error.
  EXPECT_TRUE(nginx::parse_listing(out).empty());
  // The missing folder is told before the exit status is looked at.
  out.stdout_text = " @@missing\n";
  out.exit_code = 3;
  EXPECT_EQ(refusal([&] { nginx::parse_listing(out); }), "Nginx sites-available directory not found. Is Nginx installed?");
  out.stdout_text = "";
  out.stderr_text = "ls: denied\n";
  // With the marker gone, the same exit code 3 is now an ordinary failure, and the message carries
  // standard error without its final newline.
  EXPECT_EQ(refusal([&] { nginx::parse_listing(out); }), "Could not list Nginx sites: ls: denied");
}

TEST(NginxText, Templates) {
  // The two spaces between the names come back unchanged: the template inserts its arguments as
  // they are, so trimming and checking have to happen before it is called.
  EXPECT_EQ(nginx::proxy_template("a.example  www.a.example", "http://127.0.0.1:3000"),
            "server {\n"
            "\tlisten 80;\n"
            "\tlisten [::]:80;\n"
            "\tserver_name a.example  www.a.example;\n"
            "\n"
            "\tlocation / {\n"
            "\t\tproxy_pass http://127.0.0.1:3000;\n"
            "\t\tproxy_http_version 1.1;\n"
            "\t\tproxy_set_header Host $host;\n"
            "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
            "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n"
            "\t\tproxy_set_header Upgrade $http_upgrade;\n"
            "\t\tproxy_set_header Connection \"upgrade\";\n"
            "\t}\n"
            "}\n");
  EXPECT_EQ(nginx::static_template("a.example", "/var/www/a.example"),
            "server {\n"
            "\tlisten 80;\n"
            "\tlisten [::]:80;\n"
            "\tserver_name a.example;\n"
            "\troot /var/www/a.example;\n"
            "\tindex index.html index.htm;\n"
            "\n"
            "\tlocation / {\n"
            "\t\ttry_files $uri $uri/ =404;\n"
            "\t}\n"
            "}\n");
}

// A plan is text and flags, so these checks need no server. The parts run in the order before, the
// write of file_text, then.
TEST(NginxText, CreationPlan) {
  auto req = [](std::string name, std::string server = "") {
    nginx::SiteRequest r;
    r.name = std::move(name);
    r.server_name = std::move(server);
    return r;
  };
  // Name trimmed, its case kept, and the default server_name.
  auto p = nginx::plan_site(req("  My.Example.com "));
  // With no server_name, proxy or root in the request, the trimmed name supplies all three: the
  // site, its server_name and the document root /var/www/My.Example.com.
  EXPECT_EQ(p.name, "My.Example.com");
  EXPECT_EQ(p.file_text, nginx::static_template("My.Example.com", "/var/www/My.Example.com"));
  EXPECT_TRUE(p.link);
  // The && chain makes each step depend on the one before, so a configuration that nginx -t
  // rejects is never reloaded. With -f an existing link is replaced, and -n keeps ln from
  // following that link if it points to a folder.
  EXPECT_EQ(p.then, "ln -sfn '/etc/nginx/sites-available/My.Example.com' '/etc/nginx/sites-enabled/My.Example.com' && nginx -t && systemctl reload nginx\n");
  // The link guard runs before the write.
  EXPECT_NE(p.before.find("[ ! -L "), std::string::npos);

  struct Refusal {
    nginx::SiteRequest r;
    std::string message;
  };
  // The request is taken by value, so an edit changes a copy and one case cannot leak into the
  // next.
  auto with = [&](nginx::SiteRequest r, auto edit) {
    edit(r);
    return r;
  };
  // "default" is not a domain either, so its own message shows that this check comes before the
  // domain rule, and " DEFAULT " shows that it trims and ignores case. In the advanced case the
  // blank server_name does not fall back to the name a.example. An empty message marks a case
  // where just the start of the refusal is compared.
  std::vector<Refusal> refusals = {
      {req("default"), "Refusing to replace the default site."},
      {req(" DEFAULT "), "Refusing to replace the default site."},
      {req("single"), "Site name must be a domain such as example.com."},
      {req("a.example", "a.example nodot"), "Invalid domain in server_name: nodot"},
      {with(req("a.example", "   "), [](auto& r) { r.advanced_config = "server {\n listen 80;\n}\n"; }),
       "server_name is required — set it in the config or the site name."},
      {with(req("a.example"), [](auto& r) { r.proxy_pass = "http://127.0.0.1:3000; include /etc/shadow"; }), ""},
      {with(req("a.example"), [](auto& r) { r.root = "/var/www/x;\n\tlocation /s { alias /etc; }"; }), ""},
  };
  for (auto& c : refusals) {
    auto got = refusal([&] { nginx::plan_site(c.r); });
    if (c.message.empty())
      EXPECT_TRUE(got.starts_with("Proxy target must be") || got.starts_with("Document root must be")) << got;
    else
      EXPECT_EQ(got, c.message);
  }

  // server_name "_" is written; a wildcard passes; both proxy and root give the proxy template.
  EXPECT_EQ(nginx::plan_site(req("a.example", "_")).server_name, "_");
  // The domain rule alone refuses a name with "*", so plan_site has to accept the wildcard
  // separately. Passing server_name straight to is_valid_domain would break this case.
  EXPECT_EQ(refusal([&] { nginx::plan_site(req("a.example", "*.a.example a.example")); }), "");
  auto both = with(req("a.example"), [](auto& r) {
    r.proxy_pass = " http://[::1]:8080/app ";
    r.root = "/srv/x";
  });
  // The blanks around the proxy target are gone before it reaches the template.
  EXPECT_EQ(nginx::plan_site(both).file_text, nginx::proxy_template("a.example", "http://[::1]:8080/app"));
  auto blank_proxy = with(req("a.example"), [](auto& r) { r.proxy_pass = "   "; });
  // A proxy target made of blanks counts as not given, so the site falls back to the static
  // template and its default root.
  EXPECT_EQ(nginx::plan_site(blank_proxy).file_text, nginx::static_template("a.example", "/var/www/a.example"));
  // Not linked unless asked (or HTTPS needs it).
  auto off = with(req("a.example"), [](auto& r) { r.enable = false; });
  EXPECT_FALSE(nginx::plan_site(off).link);
  EXPECT_EQ(nginx::plan_site(off).then.find("ln -sfn"), std::string::npos);
  // The guard protects the link, so a plan that makes no link has nothing to run before the write.
  EXPECT_EQ(nginx::plan_site(off).before, "");
  off.issue_tls = true;
  // Asking for a certificate overrides enable = false, which is still set on this request.
  EXPECT_TRUE(nginx::plan_site(off).link);
  // An advanced text is written as given, normalised; its server_name is not validated.
  auto adv = with(req("a.example", ""), [](auto& r) { r.advanced_config = "\n server {\n  server_name b_x.example  c.example;\n}\n\n\n"; });
  auto ap = nginx::plan_site(adv);
  // The newline and space before "server" go as well, while the indentation inside the text stays.
  EXPECT_EQ(ap.file_text, "server {\n  server_name b_x.example  c.example;\n}\n");
  // The names are read out of the advanced text and joined with single spaces, although the file
  // keeps its two.
  EXPECT_EQ(ap.server_name, "b_x.example c.example");
}

TEST(NginxText, ProxyAndRootChecks) {
  // A host needs no dot and may contain an underscore, because proxy_pass can also name an
  // upstream group. A unix socket needs an absolute path.
  for (const char* good : {"http://127.0.0.1:3000", "https://api.example.com/v1/", "http://[::1]:80", "unix:/run/app.sock",
                           "http://backend", "http://up_stream:8080/a-b/c.d?x=1&y=2"})
    EXPECT_EQ(refusal([&] { nginx::check_proxy_pass(good); }), "") << good;
  // The value is pasted into a directive without quotes. A semicolon or brace would end it, "#"
  // would start a comment, and "$" would start a variable. The remaining cases are a wrong scheme,
  // a missing host, a port that is not a number, a relative socket path and an unclosed bracket.
  for (const char* bad : {"127.0.0.1:3000", "ftp://x", "http://", "http:///x", "http://a b", "http://a;", "http://a}",
                          "http://a#", "http://a'", "http://a\"", "http://$host", "http://a\\b", "http://a\n", "unix:",
                          "unix:relative", "http://a:port", "http://[::1"})
    EXPECT_NE(refusal([&] { nginx::check_proxy_pass(bad); }), "") << bad;
  for (const char* good : {"/var/www/site", "/srv/a-b_c.d/"}) EXPECT_EQ(refusal([&] { nginx::check_root(good); }), "");
  // The root is also written without quotes, so the same special characters are refused, along
  // with relative paths and whitespace.
  for (const char* bad : {"var/www", "/var/www/a b", "/x;", "/x{", "/x}", "/x#", "/x'", "/x\"", "/x$y", "/x\\", "/x\t"})
    EXPECT_NE(refusal([&] { nginx::check_root(bad); }), "") << bad;
}

TEST(NginxText, ServerNamesAndCertificateDomains) {
  // The placeholders "_" and "*" are not names and are skipped, and the doubled semicolon leaves
  // nothing behind in the last name.
  EXPECT_EQ(nginx::server_names_from_config("server {\n  server_name _ *;\n  server_name a.example b.example;;\n}"),
            (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(nginx::server_names_from_config("listen 80;").empty());
  // "_" gives no name a certificate could carry, so the site name is used instead.
  EXPECT_EQ(nginx::certificate_domains("_", "site.example", std::nullopt), (std::vector<std::string>{"site.example"}));
  // The wildcard is dropped, and the duplicate is kept in place: callers cannot assume that the
  // names are unique.
  EXPECT_EQ(nginx::certificate_domains("*.a.example a.example a.example", "s.example", std::nullopt),
            (std::vector<std::string>{"a.example", "a.example"}));
  // With an empty server_name, the names in the advanced text come before the site name.
  EXPECT_EQ(nginx::certificate_domains("", "s.example", std::string("server_name c.example;")),
            (std::vector<std::string>{"c.example"}));
  EXPECT_TRUE(nginx::certificate_domains("_", "localhost", std::nullopt) == std::vector<std::string>{"localhost"});
  // An email made of blanks counts as missing.
  EXPECT_EQ(refusal([] { nginx::require_tls_email(std::string("  ")); }), "Email is required to issue a certificate.");
  EXPECT_EQ(nginx::require_tls_email(std::string(" a@b.c ")), "a@b.c");
}

TEST(CertbotText, Commands) {
  // The first domain also becomes the certificate's name, so the order of the list matters. Each
  // value is trimmed and then put in single quotes for the shell.
  EXPECT_EQ(certbot::issue_command({" a.example ", "www.a.example"}, "  me@a.example "),
            "command -v certbot >/dev/null || { echo 'certbot is not installed. Install the Certbot service first.' >&2; "
            "exit 1; }; certbot --nginx --non-interactive --agree-tos --redirect --cert-name 'a.example' -m "
            "'me@a.example' -d 'a.example' -d 'www.a.example'");
  EXPECT_EQ(refusal([] { certbot::issue_command({}, "a@b.c"); }), "At least one domain is required.");
  // One bad entry refuses the whole list, and the message shows that entry untrimmed, as it was
  // typed.
  EXPECT_EQ(refusal([] { certbot::issue_command({"a.example", " bad "}, "a@b.c"); }), "Invalid domain name:  bad ");
  for (const char* bad : {"ab", "no-at-sign", "a b@c.d", ""})
    EXPECT_EQ(refusal([&] { certbot::issue_command({"a.example"}, bad); }), "A valid email is required.") << bad;

  // No name and a blank name both mean renewing every certificate that is due.
  EXPECT_EQ(certbot::renew_command(std::nullopt), "certbot renew --non-interactive");
  EXPECT_EQ(certbot::renew_command(std::string("   ")), "certbot renew --non-interactive");
  // The name goes into the command without quotes, so the character rule tested below is what
  // keeps spaces, semicolons and "$(" out of the shell text.
  EXPECT_EQ(certbot::renew_command(std::string(" a.example ")), "certbot renew --cert-name a.example --non-interactive");
  for (const char* bad : {"a b", "a/b", "a;rm", "$(x)"})
    EXPECT_EQ(refusal([&] { certbot::renew_command(std::string(bad)); }), "Certificate name contains invalid characters.");
}

TEST(CertbotText, ListingParserWithAFixedClock) {
  using namespace std::chrono;
  // Noon leaves room on both sides: offsets of a few hours cross midnight in one direction or the
  // other, which shows that time is compared and not just the date.
  auto now = sys_days{year{2026} / 6 / 1} + hours{12};
  certbot::Clock clock = [now] { return time_point_cast<system_clock::duration>(now); };
  // Writes the moment now + offset as "YYYY-MM-DD HH:MM:SS" with padded fields. For 29 days and 23
  // hours that is 2026-07-01 11:00:00. The caller adds the zone.
  auto at = [&](auto offset) {
    auto t = now + offset;
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<seconds>(t - day)};
    return format("{}-{}-{} {}:{}:{}", static_cast<int>(ymd.year()),
                  (unsigned(ymd.month()) < 10 ? "0" : "") + std::to_string(unsigned(ymd.month())),
                  (unsigned(ymd.day()) < 10 ? "0" : "") + std::to_string(unsigned(ymd.day())),
                  (hms.hours().count() < 10 ? "0" : "") + std::to_string(hms.hours().count()),
                  (hms.minutes().count() < 10 ? "0" : "") + std::to_string(hms.minutes().count()),
                  (hms.seconds().count() < 10 ? "0" : "") + std::to_string(hms.seconds().count()));
  };
  // The day count is the difference to the clock cut toward zero: 29 days 23 hours gives 29, and
  // minus 25 hours gives -1. Counts from 0 to 29 set soon, and a negative count sets expired.
  // Offsets are applied first, so 14:00:00.5+02:00 is half a second past noon UTC and gives 10.
  struct Case {
    std::string expiry;
    std::optional<int64_t> days;
    bool expired, soon;
  } cases[] = {
      {at(days{29} + hours{23}) + "+00:00 (VALID: 29 days)", 29, false, true},
      {at(days{30} + seconds{1}) + "+00:00", 30, false, false},
      {at(-hours{5}) + "+00:00 (INVALID: EXPIRED)", 0, false, true},
      {at(-hours{25}) + "+0000", -1, true, false},
      {"2026-06-11T12:00:00Z", 10, false, true},
      {"2026-06-11t14:00:00.5+02:00", 10, false, true},
      {"2026-06-11 12:00:00 Z", 10, false, true},  // only the bare reading, with "Z" removed, fits
      {"2026-06-11 13:00:00+01:00", 10, false, true},
      {"next Tuesday", std::nullopt, false, false},
      {"2026-13-01 00:00:00+00:00", std::nullopt, false, false},
  };
  for (auto& c : cases) {
    auto list = certbot::parse_certbot_certificates("  Certificate Name: x\n    Expiry Date: " + c.expiry + "\n", clock);
    ASSERT_EQ(list.size(), 1u);
    // The remark in parentheses is not part of the shown expiry. Without one, find returns npos
    // and substr keeps the whole text.
    std::string shown = c.expiry.substr(0, c.expiry.find(" ("));
    EXPECT_EQ(list[0].expiry, shown);
    // A date that cannot be read leaves the count empty and both flags false, but its text is
    // still reported.
    EXPECT_EQ(list[0].days_remaining, c.days) << c.expiry;
    EXPECT_EQ(list[0].expired, c.expired) << c.expiry;
    EXPECT_EQ(list[0].expiring_soon, c.soon) << c.expiry;
  }

  // Centuries ahead stay exact (the clock's nanoseconds would overflow).
  auto far = certbot::parse_certbot_certificates("Certificate Name: x\nExpiry Date: 2999-06-01 12:00:00+00:00\n", clock);
  // A 64-bit count of nanoseconds since 1970 ends in the year 2262. The expected value is
  // therefore counted in days, and since both moments are at noon no part of a day is lost.
  EXPECT_EQ(far[0].days_remaining, int64_t{(sys_days{year{2999} / 6 / 1} - sys_days{year{2026} / 6 / 1}).count()});

  // Labels: at the start of the trimmed line, case-sensitive, the colon right after; lines before
  // the first name are ignored.
  auto list = certbot::parse_certbot_certificates(
      "Domains: before.example\n"
      "Found the following certs:\n"
      "  Certificate Name: a.example\n"
      "    Domains: a.example  www.a.example\n"
      "    domains: lower.example\n"
      "    Domains : spaced.example\n"
      "    Certificate Path: /etc/letsencrypt/live/a.example/fullchain.pem\n"
      "    Private Key Path:\n"
      "  Certificate Name:\n"
      "    Domains: b.example\n",
      clock);
  // A name label with nothing after it still opens a new entry, so the domains that follow belong
  // to that entry and not to a.example.
  ASSERT_EQ(list.size(), 2u);
  // Comparing the dumped text fixes the key order as well as the values. It also separates a label
  // that never appeared, which gives null for expiry, from one that appeared without a value,
  // which gives "" for the key path.
  EXPECT_EQ(list[0].to_json().dump(),
            R"({"name":"a.example","domains":["a.example","www.a.example"],"expiry":null,"daysRemaining":null,)"
            R"("certificatePath":"/etc/letsencrypt/live/a.example/fullchain.pem","privateKeyPath":"",)"
            R"("expired":false,"expiringSoon":false})");
  EXPECT_EQ(list[1].name, "");
  EXPECT_EQ(list[1].domains, std::vector<std::string>{"b.example"});
  EXPECT_TRUE(certbot::parse_certbot_certificates("", clock).empty());
  EXPECT_TRUE(certbot::parse_certbot_certificates("No certificates found.\n", clock).empty());
}

TEST(UfwText, StatusParser) {
  // Single spaces occur inside columns, as in "Apache Full", so it takes a wider gap to separate
  // them. Rows without a readable number, or with just one column, are skipped, and so are the
  // heading lines.
  auto st = ufw::parse_ufw_status(
      "Status: active\n"
      "Logging: on (low)\n"
      "Default: deny (incoming), allow (outgoing), disabled (routed)\n"
      "New profiles: skip\n"
      "\n"
      "     To                         Action      From\n"
      "     --                         ------      ----\n"
      "[ 1] 22/tcp                     ALLOW IN    Anywhere\n"
      "[ 2] 80/tcp                     ALLOW IN    10.0.0.0/8                 # web\n"
      "[ 3] Apache Full                ALLOW IN    Anywhere\n"
      "[ 4] Anywhere on eth0           DENY IN     192.168.1.5\n"
      "[ 5] 22/tcp (v6)                ALLOW IN    Anywhere (v6)\n"
      "[+6]   443  ALLOW\n"
      "[ ] 1 ALLOW IN x\n"
      "[x] 1 ALLOW IN x\n"
      "[ 7] lonely\n");
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.logging, "on (low)");
  EXPECT_EQ(st.default_incoming, "Default: deny (incoming), allow (outgoing), disabled (routed)");
  EXPECT_EQ(st.default_outgoing, "");
  // The "(v6)" mark is removed from both columns and becomes the flag. The gap before "# web"
  // shrinks to one space, since a comment is kept as part of the source. Row 6 has no direction
  // and no source: the direction becomes IN and the source stays empty.
  std::vector<ufw::Rule> want = {
      {1, "22/tcp", "ALLOW IN", "Anywhere", false},
      {2, "80/tcp", "ALLOW IN", "10.0.0.0/8 # web", false},
      {3, "Apache Full", "ALLOW IN", "Anywhere", false},
      {4, "Anywhere on eth0", "DENY IN", "192.168.1.5", false},
      {5, "22/tcp", "ALLOW IN", "Anywhere", true},
      {6, "443", "ALLOW IN", "", false},
  };
  EXPECT_EQ(st.rules, want);

  struct Case {
    const char* text;
    bool active;
  } states[] = {{"Status: inactive", false}, {"STATUS: ACTIVE", true}, {"", false}, {"status:", false}};
  // The state is compared as a whole word without regard to case; a search for "active" would also
  // match "inactive".
  for (auto& c : states) EXPECT_EQ(ufw::parse_ufw_status(c.text).active, c.active) << c.text;
  EXPECT_EQ(ufw::parse_ufw_status("Logging:\n").logging, "");
  // A later line wins.
  EXPECT_FALSE(ufw::parse_ufw_status("Status: active\nStatus: inactive\n").active);
}

// A source address selects the long form, in which "80/tcp" is split into port 80 and proto tcp. A
// blank source or comment counts as absent. Port and source go into the command unquoted, so their
// characters are restricted, and a leading "-" is refused because it could be read as an option.
// The comment is quoted instead: in "it's" the quote is closed, escaped and opened again.
TEST(UfwText, RuleCommands) {
  auto rule = [](std::string action, std::string port, std::optional<std::string> from = std::nullopt,
                 std::optional<std::string> comment = std::nullopt) {
    return ufw::RuleRequest{std::move(action), std::move(port), std::move(from), std::move(comment)};
  };
  struct Case {
    ufw::RuleRequest r;
    std::string command;  // or the refusal
  } cases[] = {
      {rule(" Allow ", "80/tcp"), "ufw allow 80/tcp"},
      {rule("deny", "OpenSSH", std::string("  ")), "ufw deny OpenSSH"},
      {rule("allow", "80/tcp", std::string("10.0.0.0/8"), std::string("web")),
       "ufw allow from 10.0.0.0/8 to any port 80 proto tcp comment 'web'"},
      {rule("allow", "OpenSSH", std::string("any")), "ufw allow from any to any port OpenSSH"},
      {rule("allow", "80/", std::string("::1"), std::string("it's")), "ufw allow from ::1 to any port 80 proto  comment 'it'\\''s'"},
      {rule("allow", "8000:8100/udp", std::nullopt, std::string("  ")), "ufw allow 8000:8100/udp"},
      {rule("reject", "80"), "Action must be allow or deny."},
      {rule("allow", "  "), "Port / application is required."},
      {rule("allow", "80 /tcp"), "Port / application contains invalid characters."},
      {rule("allow", "80;reboot"), "Port / application contains invalid characters."},
      {rule("allow", "--force"), "Port / application cannot begin with \"-\"."},
      {rule("allow", "80", std::string("10.0.0.1 ")), "ufw allow from 10.0.0.1 to any port 80"},
      {rule("allow", "80", std::string("10.0.0.1;x")), "From address contains invalid characters."},
      {rule("allow", "80", std::string("-6")), "From address cannot begin with \"-\"."},
  };
  // The command and the refusal share one expected string, so a rule that is accepted by mistake
  // fails here with its command shown.
  for (auto& c : cases) {
    std::string got;
    try {
      got = ufw::add_rule_command(c.r);
    } catch (const CoreError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.command);
  }
  // ufw asks for confirmation before it deletes a rule, and the piped "y" answers, as nobody is
  // there to type it.
  EXPECT_EQ(ufw::delete_command(3), "printf 'y\\n' | ufw delete 3");
  // ufw numbers its rules from 1, so 0 can never name one.
  EXPECT_EQ(refusal([] { ufw::delete_command(0); }), "Invalid rule number.");
  EXPECT_EQ(ufw::allow_port_command(8080), "ufw allow 8080/tcp comment 'kavrin-forward'");

  // The text has the layout of SSH_CONNECTION: client address, client port, server address, server
  // port. The fourth field is the one wanted; 51234 is the client's side.
  EXPECT_EQ(ufw::session_port("10.0.0.2 51234 10.0.0.1 2222\n"), uint16_t{2222});
  // 70000 does not fit in 16 bits and would wrap to 4464 if it were simply cast, and 0 is not a
  // port that can be connected to. Both give no value, like missing fields and text.
  for (const char* none : {"", "a b c", "a b c x", "a b c 70000", "a b c 0"}) EXPECT_EQ(ufw::session_port(none), std::nullopt) << none;
}
