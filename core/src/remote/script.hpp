// The one way a step's shell text is written (see docs/ARCHITECTURE.md, "Server-side steps").
//
//   Script s;                               // a fresh per-run nonce
//   s.bind("UNIT", unit).bind("LINES", 50); // each value once, as a quoted shell variable at the top
//   s.body(R"SH(journalctl -u "$UNIT" -n "$LINES"
//   printf '%s units\n' "$KV_MARK"
//   systemctl list-units)SH");              // a fixed body that reads only the variables
//   auto sections = parse_sections(out.stdout_text, s.marker());
//
// A section starts at a line that is exactly "<marker> <name>"; the marker carries the run's nonce,
// so no output of a server tool (a unit, disk or file named like a marker) can start or end one.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kavrin::remote {

// 16 random hexadecimal digits.
std::string new_nonce();

class Script {
 public:
  Script();
  explicit Script(std::string nonce);
  // Binds a variable of letters, digits and "_" (not starting with a digit, not "KV_MARK") to the
  // value, quoted. Binding a name twice or a bad name is a programming error and aborts.
  Script& bind(std::string_view name, std::string_view value);
  Script& bind(std::string_view name, uint64_t value);
  // Appends fixed text to the body; it must take values from the bound variables only.
  Script& body(std::string_view text);

  const std::string& nonce() const { return nonce_; }
  // "kavrin-<nonce>", bound as KV_MARK.
  std::string marker() const;
  // The whole shell text: the bindings, then the body.
  std::string text() const;

 private:
  std::string nonce_;
  std::string head_, body_;
  std::set<std::string, std::less<>> names_;
};

// The sections of a step's output by name, each the text between its marker line and the next one
// (line feeds kept). Text before the first marker line (a login shell's own output) is dropped; a
// name seen twice keeps its first section.
std::map<std::string, std::string, std::less<>> parse_sections(std::string_view output, std::string_view marker);

// A section name for any text that no other text shares: its bytes in hexadecimal.
std::string section_key(std::string_view id);

}  // namespace kavrin::remote
