// Commands on this computer's disk: listings, text files, file operations, opening with an application
// and placing copies on the Desktop. Each body hands its blocking work to the blocking pool.
#include <functional>
#include <optional>
#include <type_traits>

#include "commands/dispatch.hpp"
#include "files/local.hpp"
#include "base/runtime.hpp"
#include "util/utf8.hpp"

namespace kavrin::commands {

namespace {

// The job handed to the pool holds only references to the call's arguments, which live in the
// suspended command frame until the job is done (gcc12-coro: the job is made inside a co_await
// expression, so it owns nothing).
template <typename F>
auto on_pool(F job) {
  static_assert(std::is_trivially_destructible_v<F> && std::is_trivially_copy_constructible_v<F>,
                "pass arguments by std::cref");
  return Runtime::get().run_blocking(job);
}

Task<Json> local_home(CallContext&) {
  std::string home = co_await on_pool(&local::home_dir);
  co_return utf8_lossy(home);
}

Task<Json> local_list(CallContext& c) {
  auto listing = co_await on_pool(std::bind_front(&local::list_dir, std::cref(c.args.text("path"))));
  co_return listing.to_json();
}

Task<Json> local_read_text(CallContext& c) {
  auto contents = co_await on_pool(std::bind_front(&local::read_text, std::cref(c.args.text("path"))));
  co_return contents.to_json();
}

Task<Json> local_write_text(CallContext& c) {
  co_await on_pool(std::bind_front(&local::write_text, std::cref(c.args.text("path")), std::cref(c.args.text("contents"))));
  co_return nullptr;
}

Task<Json> local_sniff(CallContext& c) {
  bool is_text = co_await on_pool(std::bind_front(&local::sniff, std::cref(c.args.text("path"))));
  co_return text::file_kind_json(is_text);
}

Task<Json> local_create_directory(CallContext& c) {
  co_await on_pool(std::bind_front(&local::create_directory, std::cref(c.args.text("path"))));
  co_return nullptr;
}

Task<Json> local_rename(CallContext& c) {
  co_await on_pool(std::bind_front(&local::rename_path, std::cref(c.args.text("from")), std::cref(c.args.text("to"))));
  co_return nullptr;
}

Task<Json> local_copy(CallContext& c) {
  co_await on_pool(std::bind_front(&local::copy_path, std::cref(c.args.text("from")), std::cref(c.args.text("to"))));
  co_return nullptr;
}

Task<Json> local_remove(CallContext& c) {
  co_await on_pool(std::bind_front(&local::remove_path, std::cref(c.args.text("path")), c.args.flag("recursive")));
  co_return nullptr;
}

Task<Json> files_open_with(CallContext& c) {
  const std::optional<std::string> application = c.args.opt_text("application");
  co_await on_pool(std::bind_front(&local::open_with_app, std::cref(c.args.text("path")), std::cref(application)));
  co_return nullptr;
}

Task<Json> files_place_on_desktop(CallContext& c) {
  auto placed = co_await on_pool(std::bind_front(&local::place_on_desktop, std::cref(c.args.texts("paths"))));
  Json out = Json::array();
  for (const auto& p : placed) out.push_back(utf8_lossy(p));
  co_return out;
}

}  // namespace

void bind_local(Binder& b) {
  b.async("local_home", local_home);
  b.async("local_list", local_list);
  b.async("local_read_text", local_read_text);
  b.async("local_write_text", local_write_text);
  b.async("local_sniff", local_sniff);
  b.async("local_create_directory", local_create_directory);
  b.async("local_rename", local_rename);
  b.async("local_copy", local_copy);
  b.async("local_remove", local_remove);
  b.async("files_open_with", files_open_with);
  b.async("files_place_on_desktop", files_place_on_desktop);
}

}  // namespace kavrin::commands
