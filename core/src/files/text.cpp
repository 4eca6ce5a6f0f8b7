#include "files/text.hpp"

#include "util/format.hpp"
#include "util/utf8.hpp"

namespace kavrin::text {

bool looks_like_text(std::string_view bytes) {
  if (bytes.empty()) return true;
  size_t control = 0;
  for (unsigned char c : bytes) {
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ++control;
  }
  return 10 * control <= bytes.size();
}

TextContents decode(std::string_view bytes) {
  TextContents out;
  out.text = utf8_lossy(bytes);
  // A replacement always changes the bytes (it is never the same length and content as what it
  // replaced), so equality means the input was clean UTF-8.
  out.invalid_utf8 = out.text != bytes;
  return out;
}

Json TextContents::to_json() const {
  Json j = Json::object();
  j["text"] = text;
  j["invalidUtf8"] = invalid_utf8;
  return j;
}

Json file_kind_json(bool is_text) {
  Json j = Json::object();
  j["text"] = is_text;
  return j;
}

std::string local_too_large(std::string_view path) { return format("{} is larger than {} KiB.", path, 256); }

std::string remote_too_large(std::string_view path) {
  return format("{} is larger than {} MiB — open it in the terminal instead.", path, 4);
}

std::string not_regular(std::string_view path) { return format("{} is not a regular file.", path); }

}  // namespace kavrin::text
