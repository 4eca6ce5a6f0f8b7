/*
 * Gives listing entries their derived fields, their order and their JSON form. Whoever builds an
 * entry sets name, kind and permissions, calls finish_entry, and sorts the whole list before
 * converting it. Sorting rests on unicode_lowercase, which decodes UTF-8 into code points,
 * lower-cases them one by one and encodes them again. Capital sigma is the exception that needs
 * its neighbours, which is why the text is decoded in full first.
 */
#include "files/fs_entry.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace kavrin {

std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::Directory: return "directory";
    case EntryKind::Symlink: return "symlink";
    // File shares the final return with any value outside the enum.
    case EntryKind::File: break;
  }
  return "file";
}

// An absent value becomes an explicit null, so the key is still present in the object.
static Json opt_json(const auto& v) { return v ? Json(*v) : Json(nullptr); }

Json FsEntry::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["path"] = path;
  j["kind"] = std::string(entry_kind_name(kind));
  j["sizeBytes"] = size_bytes;
  j["modifiedAt"] = opt_json(modified_at);
  j["permissions"] = permissions;
  j["permissionsText"] = permissions_text;
  j["uid"] = opt_json(uid);
  j["gid"] = opt_json(gid);
  j["isHidden"] = is_hidden;
  return j;
}

// Entries are written in their current order; nothing is sorted here.
Json DirectoryListing::to_json() const {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  Json j = Json::object();
  j["path"] = path;
  j["entries"] = std::move(list);
  return j;
}

Json FileStat::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["kind"] = std::string(entry_kind_name(kind));
  j["sizeBytes"] = size_bytes;
  j["modifiedAt"] = opt_json(modified_at);
  return j;
}

std::string permissions_text(uint32_t bits, EntryKind kind) {
  std::string s;
  s.reserve(10);
  s += kind == EntryKind::Directory ? 'd' : kind == EntryKind::Symlink ? 'l' : '-';
  // Shifts 6, 3 and 0 pick the owner, group and other digits. For a file with 0644 they yield 6, 4
  // and 4, giving "-rw-r--r--".
  for (int shift = 6; shift >= 0; shift -= 3) {
    uint32_t t = (bits >> shift) & 7u;
    s += (t & 4u) ? 'r' : '-';
    s += (t & 2u) ? 'w' : '-';
    s += (t & 1u) ? 'x' : '-';
  }
  return s;
}

// Call this after name, kind and permissions are set, and again if one of them changes, since the
// derived fields do not follow by themselves.
void finish_entry(FsEntry& e) {
  e.permissions_text = permissions_text(e.permissions, e.kind);
  e.is_hidden = is_hidden_name(e.name);
}

// ---- lower-casing --------------------------------------------------------------------------------

namespace {

// glibc's built-in C.UTF-8 carries the full Unicode simple case tables whatever the user's locale is,
// so the order does not change with LANG.
locale_t unicode_ctype() {
  // Created on the first call and kept for the life of the process; C++ makes this initialisation
  // thread-safe.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // sequence.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the string also lands here. Moving on by one byte keeps the
    // loop advancing and the reads below inside the string.
    if (len == 0 || i + len > s.size()) {  // not expected: names are decoded lossily before this
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For C3 A9 that leaves 3, and (3 << 6) | 0x29 is 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

char32_t lower(char32_t c) { return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode_ctype())); }
char32_t upper(char32_t c) { return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode_ctype())); }
// A character counts as cased when either mapping changes it, so digits and punctuation do not.
bool is_cased(char32_t c) { return lower(c) != c || upper(c) != c; }
// The common case-ignorable characters: apostrophes, middle dots, soft hyphen, combining marks.
bool is_case_ignorable(char32_t c) {
  return c == 0x27 || c == 0x2E || c == 0x3A || c == 0xAD || c == 0xB7 || c == 0x2019 ||
         (c >= 0x300 && c <= 0x36F);
}

// True when the nearest character before i that is not case-ignorable is cased and the nearest
// such one after it is not, or there is none. In "ΣΟΦΟΣ" the first sigma has nothing before it and
// becomes σ, while the last ends the word and becomes ς.
bool final_sigma(const std::vector<char32_t>& cps, size_t i) {
  size_t j = i;
  bool before = false;
  while (j > 0) {
    char32_t p = cps[--j];
    if (is_case_ignorable(p)) continue;
    before = is_cased(p);
    break;
  }
  if (!before) return false;
  for (size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

}  // namespace

std::string unicode_lowercase(std::string_view utf8) {
  auto cps = decode(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    // ASCII is handled without the locale lookup.
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
    } else if (c == 0x130) {  // the one lower-case mapping longer than one character: i + dot above
      out += 'i';
      encode(0x307, out);
    } else if (c == 0x3A3) {
      encode(final_sigma(cps, i) ? 0x3C2 : 0x3C3, out);
    } else {
      encode(lower(c), out);
    }
  }
  return out;
}

// A strict "less than": two entries of the same group whose lower-cased names match are neither
// before nor after each other.
bool compare_entries(const FsEntry& a, const FsEntry& b) {
  bool ad = a.kind == EntryKind::Directory, bd = b.kind == EntryKind::Directory;
  if (ad != bd) return ad;
  return unicode_lowercase(a.name) < unicode_lowercase(b.name);
}

void sort_entries(std::vector<FsEntry>& entries) {
  // Lower-case each name once rather than at every comparison.
  struct Keyed {
    bool dir;
    std::string key;
    // Points into the caller's vector, which must not be resized until the entries have been moved
    // out.
    FsEntry* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.push_back({e.kind == EntryKind::Directory, unicode_lowercase(e.name), &e});
  // This must apply the same rule as compare_entries. A folder "z" with files "b.txt" and "A.txt"
  // sorts as "z", "A.txt", "b.txt".
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  std::vector<FsEntry> out;
  out.reserve(entries.size());
  // Each entry has exactly one key, so it is moved once; the emptied originals are then replaced
  // by the ordered vector.
  for (auto& k : keyed) out.push_back(std::move(*k.entry));
  entries = std::move(out);
}

}  // namespace kavrin
