// Build tool: Brotli-compresses every file of the built interface folder into one blob and writes a
// C++ source with the lookup table and the CSP hashes of the scripts.
//
//   embed_assets <dist folder> <out.cpp> <out.blob>
//
// A missing or empty folder embeds a small placeholder page, so the program still builds and opens
// a window before the interface has been built.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* kPlaceholder =
    "<!doctype html>\n<html lang=\"en\" class=\"dark\">\n<head>\n<meta charset=\"UTF-8\" />\n"
    "<title>Kavrin</title>\n</head>\n<body>\n<div id=\"root\">"
    "<p>The interface has not been built. Run <code>make build</code>.</p></div>\n</body>\n</html>\n";

struct Entry {
  std::string key;  // "/index.html", "/assets/index-abc.js"
  std::string raw;
  std::string packed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

// The CSP source expression of a script: 'sha256-<base64 of the digest>'.
std::string sha256_source(const std::string& data) {
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(c, digest, &len);
  g_checksum_free(c);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <dist folder> <out.cpp> <out.blob>\n";
    return 2;
  }
  fs::path dist = argv[1];
  fs::path out_cpp = argv[2];
  fs::path out_blob = argv[3];

  std::vector<Entry> entries;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), dist).generic_string();
      entries.push_back({"/" + rel, read_file(it->path()), {}});
    }
  }
  bool placeholder = entries.empty();
  if (placeholder) entries.push_back({"/index.html", kPlaceholder, {}});

  // Compress in parallel: the largest chunks dominate the build time at maximum quality.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::atomic<size_t> next{0};
  unsigned n = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < n; ++i) {
    pool.emplace_back([&] {
      for (size_t j; (j = next.fetch_add(1)) < entries.size();) entries[j].packed = brotli(entries[j].raw);
    });
  }
  for (auto& t : pool) t.join();

  std::string blob;
  std::ostringstream records;
  std::ostringstream hashes;
  std::ostringstream stamp;
  size_t packed_total = 0;
  for (const auto& e : entries) {
    // Each value lies directly behind its key.
    size_t key_off = blob.size();
    blob += e.key;
    size_t val_off = blob.size();
    blob += e.packed;
    packed_total += e.packed.size();
    records << "    {" << key_off << "u, " << e.key.size() << "u, " << val_off << "u, " << e.packed.size()
            << "u},  // " << e.key << "\n";
    if (e.key.size() > 3 && e.key.compare(e.key.size() - 3, 3, ".js") == 0) {
      hashes << "    " << c_string(sha256_source(e.raw)) << ",\n";
    }
    stamp << e.key << ' ' << sha256_source(e.packed) << '\n';
  }
  blob += '\0';

  {
    std::ofstream b(out_blob, std::ios::binary | std::ios::trunc);
    b.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!b) {
      std::cerr << "embed_assets: cannot write " << out_blob << "\n";
      return 1;
    }
  }

  std::string blob_path = fs::absolute(out_blob).string();
  std::string asm_text = ".section .rodata\n.balign 16\n.globl kavrin_asset_blob\n.hidden kavrin_asset_blob\n"
                         "kavrin_asset_blob:\n.incbin \"" + blob_path + "\"\n.previous\n";
  std::ostringstream cpp;
  cpp << "// Generated by tools/embed_assets from " << (placeholder ? "a placeholder page" : dist.string())
      << ". Do not edit.\n"
      << "// content: " << sha256_source(stamp.str()) << "\n"
      << "#include \"shell/assets.hpp\"\n\n"
      << "__asm__(" << c_string(asm_text) << ");\n"
      << "extern \"C\" const unsigned char kavrin_asset_blob[];\n\n"
      << "namespace kavrin::shell {\nnamespace {\n"
      << "// Sorted by key, so a lookup is an exact binary search.\n"
      << "const AssetRecord kRecords[] = {\n"
      << records.str() << "};\n"
      << "const std::string_view kScriptHashes[] = {\n"
      << (hashes.str().empty() ? std::string("    \"\",\n") : hashes.str()) << "};\n"
      << "}  // namespace\n\n"
      << "const AssetTable& embedded_assets() {\n"
      << "  static const AssetTable table{reinterpret_cast<const char*>(kavrin_asset_blob), kRecords,\n"
      << "                                sizeof kRecords / sizeof kRecords[0], kScriptHashes,\n"
      << "                                " << (hashes.str().empty() ? "0" : "sizeof kScriptHashes / sizeof kScriptHashes[0]")
      << ", " << (placeholder ? "true" : "false") << "};\n"
      << "  return table;\n}\n\n}  // namespace kavrin::shell\n";

  {
    std::ofstream o(out_cpp, std::ios::binary | std::ios::trunc);
    o << cpp.str();
    if (!o) {
      std::cerr << "embed_assets: cannot write " << out_cpp << "\n";
      return 1;
    }
  }
  std::cout << "embed_assets: " << entries.size() << " files, " << packed_total << " compressed bytes"
            << (placeholder ? " (placeholder page: the interface is not built)" : "") << "\n";
  return 0;
}
