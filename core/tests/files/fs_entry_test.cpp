// Listing records: JSON shape, kinds, permission texts and the order of entries.
#include <gtest/gtest.h>

#include "files/fs_entry.hpp"
#include "files/remote_listing.hpp"

using namespace kavrin;

// The type letter comes from the kind alone, as no row has file type bits, and the nine others
// from the low nine bits: 04755 loses its 04000 and reads as 0755, "rwxr-xr-x".
TEST(FsEntry, PermissionsTextByKindAndBits) {
  struct Case {
    uint32_t bits;
    EntryKind kind;
    const char* text;
  } cases[] = {
      {04755, EntryKind::Directory, "drwxr-xr-x"},  // set-user-id never shows
      {0777, EntryKind::Symlink, "lrwxrwxrwx"},
      {02775, EntryKind::Directory, "drwxrwxr-x"},
      {0, EntryKind::File, "----------"},
      {0640, EntryKind::File, "-rw-r-----"},
      {01001, EntryKind::File, "---------x"},  // nor the sticky bit
  };
  for (const auto& c : cases) EXPECT_EQ(permissions_text(c.bits, c.kind), c.text) << std::oct << c.bits;
}

// Two steps are checked on each row: the file type read from the high permission bits, then the
// kind, which keeps directories and symlinks apart and turns everything else into a file.
TEST(FsEntry, KindFromSftpAttributesAndJsonOrder) {
  using sftp::FileType;
  struct Case {
    // SFTP attributes may come without permissions; the last row expects such an entry to be an
    // unknown type shown as a file.
    std::optional<uint32_t> permissions;
    FileType type;
    EntryKind kind;
  } cases[] = {
      {0040755, FileType::Directory, EntryKind::Directory},
      {0120777, FileType::Symlink, EntryKind::Symlink},
      {0100644, FileType::Regular, EntryKind::File},
      {0010644, FileType::Other, EntryKind::File},  // a pipe
      {0140755, FileType::Other, EntryKind::File},  // a socket
      {0060644, FileType::Other, EntryKind::File},  // a block device
      {0644, FileType::Unknown, EntryKind::File},   // permission bits without a type
      {std::nullopt, FileType::Unknown, EntryKind::File},
  };
  for (const auto& c : cases) {
    sftp::FileAttrs a;
    a.permissions = c.permissions;
    EXPECT_EQ(a.type(), c.type) << std::oct << c.permissions.value_or(0);
    EXPECT_EQ(entry_kind(a), c.kind) << std::oct << c.permissions.value_or(0);
    EXPECT_EQ(a.is_dir(), c.type == FileType::Directory);
    EXPECT_EQ(a.is_symlink(), c.type == FileType::Symlink);
    EXPECT_EQ(a.is_regular(), c.type == FileType::Regular);
  }

  FsEntry e;
  e.name = "..data";
  e.path = "/x/..data";
  // Octal 02775 is 1024 + 448 + 56 + 5 = 1533, the number in the JSON below: the record keeps the
  // set-group-id bit that the text leaves out.
  e.permissions = 02775;
  e.kind = EntryKind::Directory;
  // The test sets neither the permission text nor the hidden flag; both are expected in the JSON
  // after this call.
  finish_entry(e);
  Json j = e.to_json();
  // Comparing the dumped text rather than the parsed values makes the order of the keys part of
  // the check.
  EXPECT_EQ(j.dump(),
            R"({"name":"..data","path":"/x/..data","kind":"directory","sizeBytes":0,"modifiedAt":null,)"
            R"("permissions":1533,"permissionsText":"drwxrwxr-x","uid":null,"gid":null,"isHidden":true})");
  DirectoryListing l{"/x", {e}};
  EXPECT_EQ(l.to_json().begin().key(), "path");
  FileStat s{"/x", EntryKind::File, 3, 7};
  EXPECT_EQ(s.to_json().dump(), R"({"path":"/x","kind":"file","sizeBytes":3,"modifiedAt":7})");
}

// Lowercasing depends on neighbouring letters and can change the length: a capital sigma has two
// lowercase forms, and the two bytes of "İ" become three.
TEST(FsEntry, UnicodeLowercaseIgnoresLocale) {
  EXPECT_EQ(unicode_lowercase("README.Md"), "readme.md");
  EXPECT_EQ(unicode_lowercase("ÄÖÜ"), "äöü");
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ"), "οδος");   // final sigma at the end of a word
  EXPECT_EQ(unicode_lowercase("ΣΑ"), "σα");       // not final
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ txt"), "οδος txt");
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ.txt"), "οδοσ.txt");  // "." is case-ignorable: a letter follows
  EXPECT_EQ(unicode_lowercase("İ"), "i\xCC\x87");  // dotted capital I: i + combining dot above
}

// Names compare by their lowercase form, so "abc" precedes "Zeta" although "Z" is the smaller
// byte. "A.txt" and "a.TXT" both fold to "a.txt" and keep their input order, and the symlink sorts
// among the files.
TEST(FsEntry, DirectoriesFirstThenStableCaseFoldedNames) {
  auto make = [](std::string name, EntryKind k) {
    FsEntry e;
    e.name = std::move(name);
    e.kind = k;
    return e;
  };
  std::vector<FsEntry> v = {make("b.txt", EntryKind::File),     make("A.txt", EntryKind::File),
                            make("a.TXT", EntryKind::File),     make("alpha", EntryKind::File),
                            make("link", EntryKind::Symlink),   make("Zeta", EntryKind::Directory),
                            make("ábc", EntryKind::File),       make("abc", EntryKind::Directory)};
  sort_entries(v);
  std::vector<std::string> names;
  for (auto& e : v) names.push_back(e.name);
  // UTF-8 bytes: "á" (0xC3...) sorts after every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"abc", "Zeta", "A.txt", "a.TXT", "alpha", "b.txt", "link", "ábc"}));
  EXPECT_TRUE(compare_entries(make("Zeta", EntryKind::Directory), make("alpha", EntryKind::File)));
  // Names that differ only in case are equal to the comparison, so it must return false; a sort
  // needs such a strict ordering.
  EXPECT_FALSE(compare_entries(make("README", EntryKind::File), make("readme", EntryKind::File)));
}
