// Base64 in the standard alphabet with padding.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kavrin {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nullopt on any character outside it.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kavrin
