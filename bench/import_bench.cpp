// Connection import readers on large inputs: a 2,000-host OpenSSH config (every host with a key
// file, a forward and a jump host) against OpenSSH's own reading of the same file (`ssh -G`, which
// reads it whole to settle one host), 500 PuTTY sessions in a UTF-16 registry export, and 500
// MobaXterm lines. Bars: the config under 100 ms, the PuTTY export under 200 ms besides puttygen,
// whose own time per key is measured on its own and with ten .ppk keys in an export.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../testenv/ssh_env.hpp"
#include "import/mobaxterm.hpp"
#include "import/putty.hpp"
#include "import/ssh_config.hpp"
#include "timing.hpp"
#include "util/format.hpp"
#include "util/process.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using kavrin::bench::Clock;
using kavrin::bench::median;
using kavrin::bench::ms_since;

namespace {

// Odd, as are the 7 and 5 passed further down, so each set of times has one middle value.
constexpr int kRounds = 15;

// Each call of f is timed on its own and its result dropped. One slow round, such as the first
// with cold caches, hardly moves the median.
template <typename F>
double median_ms(F&& f, int rounds = kRounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(ms_since(t0));
  }
  return median(t);
}

// Holds for ASCII only: each byte becomes one code unit with a zero high byte, after the byte
// order mark. "A" comes out as 41 00.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Registry exports write numbers as eight hex digits, so port 22 becomes dword:00000016. That is
// 14 characters and the terminator, which fits buf.
std::string dword(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "dword:%08x", v);
  return buf;
}

// A time equal to the bar counts as over, the same strict comparison that decides the exit status.
const char* verdict(double ms, double bar) { return ms < bar ? "ok" : "OVER THE BAR"; }

}  // namespace

int main() {
  te::TempDirGuard home;
  ::setenv("HOME", home.path.c_str(), 1);
  fs::create_directories(home.path / ".ssh");
  // The name must stay the one that each Host block's IdentityFile gives below.
  auto key = te::make_key(home.path / ".ssh", "id_ed25519", "ed25519");

  std::string config;
  for (int i = 0; i < 2000; ++i) {
    config += format("Host host{} *.pattern{}\n  HostName 10.{}.{}.{}\n  Port {}\n  User deploy{}\n", i, i, i / 65536,
                     (i / 256) % 256, i % 256, 2000 + i % 1000, i % 7);
    config += format("  IdentityFile ~/.ssh/id_ed25519\n  ProxyJump bastion{}\n  LocalForward {} db{}:5432\n", i % 10,
                     10000 + i, i);
    config += "  ServerAliveInterval 30\n  Compression yes\n\n";
  }
  fs::path config_path = home.path / ".ssh" / "config";
  te::spit(config_path, config);
  // An untimed pass for the host count, which also brings the file into the page cache before the
  // timed rounds.
  size_t hosts = imports::parse_ssh_config(config_path.string()).hosts.size();
  double ours = median_ms([&] { imports::parse_ssh_config(config_path.string()); });
  double ssh = median_ms([&] {
    // host1999 is the last block written. -G prints the settled options without connecting, so no
    // server is needed.
    process::run_capture({"ssh", "-G", "-F", config_path.string(), "host1999"});
  });
  std::printf("ssh_config_import: %zu hosts from 2,000 Host blocks with a wildcard each (%zu KiB): %.2f ms median of %d (bar 100 ms: %s)\n",
              hosts, config.size() / 1024, ours, kRounds, verdict(ours, 100));
  std::printf("  ssh -G reading the same file for one host (a process start included): %.2f ms; ratio ours/ssh %.2f\n", ssh, ours / ssh);

  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (int i = 0; i < 500; ++i) {
    // PuTTY escapes a space in a session name as %20, so the key for i = 7 ends in Server%207 and
    // stands for "Server 7".
    reg += format("[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\Server%20{}]\r\n", i);
    reg += format("\"HostName\"=\"10.1.{}.{}\"\r\n\"PortNumber\"={}\r\n", i / 256, i % 256, dword(22));
    reg += format("\"UserName\"=\"user{}\"\r\n\"Protocol\"=\"ssh\"\r\n\"ProxyHost\"=\"gw{}\"\r\n", i, i % 5);
    reg += "\"ProxyMethod\"=dword:00000006\r\n\"ProxyPort\"=dword:000008ae\r\n\"ProxyUsername\"=\"jump\"\r\n";
    // The three forwards take ports from separate ranges of 500, so none collide across sessions.
    reg += format("\"PortForwardings\"=\"L{}=localhost:80,R{}=8000,D{}\"\r\n", 20000 + i, 30000 + i, 40000 + i);
    // An OpenSSH key, not a .ppk, which keeps the cost of puttygen out of this figure.
    reg += "\"PublicKeyFile\"=\"" + key.path.string() + "\"\r\n";
    // Filler that the reader has to get through in every session.
    for (int v = 0; v < 60; ++v) reg += format("\"Setting{}\"={}\r\n", v, dword(v));
    reg += "\"TerminalType\"=\"xterm\"\r\n\r\n";
  }
  fs::path reg_path = home.path / "sessions.reg";
  te::spit(reg_path, utf16le(reg));
  size_t sessions = imports::putty_import(reg_path.string()).hosts.size();
  double putty = median_ms([&] { imports::putty_import(reg_path.string()); });
  std::printf("putty_import: %zu sessions (UTF-16LE, %zu KiB, 70 values each, OpenSSH keys inlined): %.2f ms median (bar 200 ms: %s)\n",
              sessions, reg.size() * 2 / 1024, putty, verdict(putty, 200));

  // puttygen's own time, and ten .ppk keys in an export: the rest is ours.
  fs::path ppk = home.path / "k.ppk";
  if (te::run({"puttygen", key.path.string(), "-O", "private", "-o", ppk.string()}) == 0) {
    double one = median_ms([&] { imports::convert_ppk(ppk.string()); }, 7);
    std::string ten = "Windows Registry Editor Version 5.00\r\n";
    // All ten sessions name the same .ppk file. This export is also written as plain 8-bit text,
    // unlike the UTF-16 one above.
    for (int i = 0; i < 10; ++i)
      ten += format("[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\k{}]\r\n\"HostName\"=\"h\"\r\n\"PublicKeyFile\"=\"{}\"\r\n",
                    i, ppk.string());
    te::spit(home.path / "ten.reg", ten);
    double with_keys = median_ms([&] { imports::putty_import((home.path / "ten.reg").string()); }, 5);
    // The remainder assumes one conversion per session, one after another: 215 ms with 20 ms a key
    // leaves 15 ms. The medians come from separate runs, so noise can push it below zero.
    std::printf("  puttygen per .ppk key: %.2f ms; an export of 10 sessions with .ppk keys: %.2f ms (%.2f ms besides puttygen)\n",
                one, with_keys, with_keys - 10 * one);
  } else {
    std::printf("  puttygen is not installed: the .ppk figures are skipped\n");
  }

  std::string moba = "[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\n";
  // Only the name, address and user change from line to line; session 300 gets 10.2.1.44.
  for (int i = 0; i < 500; ++i)
    moba += format("s{}=#109#0%10.2.{}.{}%22%user{}%%-1%-1%%%22%%0%0%0%%%-1%0%0%0%%1080%%0%0%1#MobaFont%10%0%0%-1%15%236,236,236#0# #-1\r\n",
                   i, i / 256, i % 256, i);
  te::spit(home.path / "s.mxtsessions", moba);
  double mx = median_ms([&] { imports::mobaxterm_import((home.path / "s.mxtsessions").string()); });
  std::printf("mobaxterm_import: 500 sessions: %.2f ms median\n", mx);
  std::printf("load average: %s\n", kavrin::bench::loadavg().c_str());
  // Only the two figures with a bar decide the exit status; the ssh, .ppk and MobaXterm times are
  // just printed.
  return ours < 100 && putty < 200 ? 0 : 1;
}
