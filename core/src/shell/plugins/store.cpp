// The key-value store service: files in the application's data folder, saved on their own a short
// while after a change (the interface asks for 250 ms) and when the window is destroyed.
#include "shell/shell_impl.hpp"

namespace kavrin::shell {

namespace {

std::map<uint64_t, unsigned> g_autosave;  // rid -> milliseconds; main thread only

// A large value sent in parts (set_part): the write's number and the text so far, by store and key.
// A part of another write drops what an earlier one left; main thread only.
struct PartialValue {
  uint64_t write = 0;
  std::string text;
};
std::map<std::pair<uint64_t, std::string>, PartialValue> g_partial;

std::shared_ptr<KvStore> store_of(PluginCall& c, uint64_t* rid_out = nullptr) {
  uint64_t rid = c.number("rid");
  auto s = c.shell.stores().get(rid);
  if (!s) {
    c.reply->reject("store with resource id " + std::to_string(rid) + " not found");
    return nullptr;
  }
  if (rid_out) *rid_out = rid;
  return s;
}

std::optional<std::filesystem::path> file_of(PluginCall& c) {
  auto p = StoreRegistry::resolve(c.shell.data_dir(), c.text("path"));
  if (!p) c.reply->reject("the store path must be a file name inside the application's data folder");
  return p;
}

void changed(PluginCall& c, uint64_t rid) {
  auto it = g_autosave.find(rid);
  c.shell.schedule_store_save(rid, it == g_autosave.end() ? 100 : it->second);
}

void load(PluginCall& c) {
  auto file = file_of(c);
  if (!file) return;
  // autoSave: false turns saving off, a number is the quiet time in ms, absent means 100 ms.
  unsigned ms = 100;
  const Json& a = c.value("autoSave");
  if (a.is_boolean()) ms = a.get<bool>() ? 100 : 0;
  if (a.is_number_unsigned()) ms = static_cast<unsigned>(std::min<uint64_t>(a.get<uint64_t>(), 600000));
  auto [rid, store] = c.shell.stores().open(*file);
  g_autosave[rid] = ms;
  c.reply->resolve(rid);
}
void get_store(PluginCall& c) {
  auto file = file_of(c);
  if (!file) return;
  auto rid = c.shell.stores().find(*file);
  c.reply->resolve(rid ? Json(*rid) : Json(nullptr));
}
void get(PluginCall& c) {
  if (auto s = store_of(c)) c.reply->resolve(s->get(c.text("key")));
}
void has(PluginCall& c) {
  if (auto s = store_of(c)) c.reply->resolve(s->has(c.text("key")));
}
void set(PluginCall& c) {
  uint64_t rid = 0;
  if (auto s = store_of(c, &rid)) {
    s->set(c.text("key"), c.value("value"));
    changed(c, rid);
    c.reply->resolve(nullptr);
  }
}
// One message of megabytes costs the page's thread far more to send than several of 128 KiB (the
// page serialises each message whole), so the interface sends a large value in parts; the value is
// set, as one change, when the last part arrives.
void set_part(PluginCall& c) {
  uint64_t rid = 0;
  auto s = store_of(c, &rid);
  if (!s) return;
  std::string key = c.text("key");
  uint64_t write = c.number("write");
  bool last = c.flag("last", false);
  auto& partial = g_partial[{rid, key}];
  if (partial.write != write) partial = PartialValue{write, {}};
  partial.text += c.text("part");
  if (last) {
    s->set(key, Json(std::move(partial.text)));
    g_partial.erase({rid, key});
    changed(c, rid);
  }
  c.reply->resolve(nullptr);
}
void remove(PluginCall& c) {
  uint64_t rid = 0;
  if (auto s = store_of(c, &rid)) {
    bool had = s->remove(c.text("key"));
    if (had) changed(c, rid);
    c.reply->resolve(had);
  }
}
void clear(PluginCall& c) {
  uint64_t rid = 0;
  if (auto s = store_of(c, &rid)) {
    s->clear();
    changed(c, rid);
    c.reply->resolve(nullptr);
  }
}
void keys(PluginCall& c) {
  if (auto s = store_of(c)) c.reply->resolve(s->keys());
}
void values(PluginCall& c) {
  if (auto s = store_of(c)) c.reply->resolve(s->values());
}
void entries(PluginCall& c) {
  if (auto s = store_of(c)) c.reply->resolve(s->entries());
}
void length(PluginCall& c) {
  if (auto s = store_of(c)) c.reply->resolve(s->length());
}
void save(PluginCall& c) {
  if (auto s = store_of(c)) {
    auto err = s->save();
    if (err.empty())
      c.reply->resolve(nullptr);
    else
      c.reply->reject("could not save the store: " + err);
  }
}
void reload(PluginCall& c) {
  if (auto s = store_of(c)) {
    s->load();
    c.reply->resolve(nullptr);
  }
}

}  // namespace

void register_store_plugin(PluginTable& t) {
  t["store|load"] = load;
  t["store|get_store"] = get_store;
  t["store|get"] = get;
  t["store|has"] = has;
  t["store|set"] = set;
  t["store|set_part"] = set_part;
  t["store|delete"] = remove;
  t["store|clear"] = clear;
  t["store|reset"] = clear;
  t["store|keys"] = keys;
  t["store|values"] = values;
  t["store|entries"] = entries;
  t["store|length"] = length;
  t["store|save"] = save;
  t["store|reload"] = reload;
}

}  // namespace kavrin::shell
