// Text files shared by the server and the local side: the text/binary heuristic, lossy UTF-8 decoding
// that says when it replaced bytes, the size limits and their refusal texts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kavrin::text {

inline constexpr uint64_t kRemoteReadLimit = 4ull * 1024 * 1024;  // 4 MiB
inline constexpr uint64_t kLocalReadLimit = 256ull * 1024;        // 256 KiB
inline constexpr size_t kSniffSample = 8192;

// The text heuristic of both sniff commands: empty is text; any NUL is binary; otherwise text when
// control bytes (below 0x20 but tab, line feed, carriage return) are at most a tenth of the bytes.
bool looks_like_text(std::string_view bytes);

// The contents of a text read. `invalid_utf8` is true when some bytes were not UTF-8 and were replaced
// by U+FFFD: writing `text` back would change the file, so the editor must not save over it.
struct TextContents {
  std::string text;
  bool invalid_utf8 = false;

  // {"text", "invalidUtf8"}
  Json to_json() const;
};

// UTF-8 with one U+FFFD per maximal ill-formed subsequence; never fails.
TextContents decode(std::string_view bytes);

// {"text": bool}, the FileKind record.
Json file_kind_json(bool is_text);

// "{path} is larger than 256 KiB."
std::string local_too_large(std::string_view path);
// "{path} is larger than 4 MiB — open it in the terminal instead."
std::string remote_too_large(std::string_view path);
// "{path} is not a regular file." — reads refuse pipes, devices and kernel pseudo-files, whose reads
// may never end.
std::string not_regular(std::string_view path);

}  // namespace kavrin::text
