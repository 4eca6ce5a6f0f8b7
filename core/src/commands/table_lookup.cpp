#include <algorithm>
#include <array>
#include <cstring>

#include "commands/table.hpp"
#include "commands/table_size.hpp"

namespace kavrin::commands {

namespace {
// Indices of the table sorted by (length, bytes): a lookup is a binary search that compares lengths
// first and then whole names, with no allocation.
struct Index {
  std::array<uint16_t, kCommandCount> order{};
  Index() {
    auto cmds = all_commands();
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
    std::sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) { return less(cmds[a].name, cmds[b].name); });
  }
  static bool less(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};
const Index& index() {
  static const Index idx;
  return idx;
}
}  // namespace

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < 8 || name.size() > 24) return nullptr;
  auto cmds = all_commands();
  const auto& idx = index();
  auto it = std::lower_bound(idx.order.begin(), idx.order.end(), name,
                             [&](uint16_t i, std::string_view n) { return Index::less(cmds[i].name, n); });
  if (it == idx.order.end() || cmds[*it].name != name) return nullptr;
  return &cmds[*it];
}

size_t index_of(const CommandSpec& spec) { return static_cast<size_t>(&spec - all_commands().data()); }

}  // namespace kavrin::commands
