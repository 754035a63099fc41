// The POSIX file-system seam: whole-file reads byte for byte, path kinds through
// links, directory entries and making directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "file_system.hpp"

namespace {

namespace fs = orvek::fs;

// Checks orvek::fs against the real file system. Before a test body runs, the fixture makes a
// fresh directory under /tmp, and afterwards it removes the whole tree, so tests share no files.
// Bodies name files relative to that root through path(), fill them with write(), then compare
// what the fs calls return with what was put on disk. One test also swaps in its own allocator, to
// follow where read buffers come from and whether they go back.
class FileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvek-files-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array, and
    // root_ may be copied from it only after this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) const { return root_ + "/" + name; }
  // A failed ASSERT returns from this helper alone: the failure is recorded, but the calling test
  // goes on.
  void write(const std::string &name, const std::string &bytes) const {
    std::FILE *f = std::fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  std::string root_;
};

TEST_F(FileSystemTest, ReadsComeBackByteForByte) {
  // The second sample needs its explicit length of 11, since a plain literal would end at the
  // first nul. All samples go to the same file, so "wb" has to truncate: the 13-byte crlf sample
  // follows one of 15 bytes.
  const std::string samples[] = {
      "",
      std::string("nul\0inside\0", 11),
      "bad utf-8: \xff\xfe\xc3(",
      "crlf\r\nlines\r\n",
      std::string(200000, 'x') + "tail",  // longer than one read chunk
  };
  for (const auto &bytes : samples) {
    write("f", bytes);
    auto got = fs::read_file(path("f"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), bytes);
  }
}

// A counting stand-in for the VM's allocator: what it hands out is tracked, and a
// block it did not hand out (or one given back twice) is caught.
struct CountingMemory {
  std::vector<std::pair<void *, std::size_t>> live;
  std::size_t handed_out = 0;
  bool foreign_free = false;
  // Has the shape of a Lua allocator: a static function whose state arrives through `ud`, where a
  // null `ptr` asks for a new block and an `nsize` of 0 gives one back.
  static void *allocate(void *ud, void *ptr, std::size_t osize, std::size_t nsize) {
    auto *self = static_cast<CountingMemory *>(ud);
    if (ptr != nullptr) {
      // Pointer and size must both match, so a block returned with the wrong `osize` is reported
      // as foreign too.
      auto it = std::find(self->live.begin(), self->live.end(), std::make_pair(ptr, osize));
      if (it == self->live.end()) {
        self->foreign_free = true;
      } else {
        self->live.erase(it);
      }
      std::free(ptr);
      if (nsize == 0) return nullptr;
    }
    void *p = std::malloc(nsize);
    self->live.emplace_back(p, nsize);
    ++self->handed_out;
    return p;
  }
};

// While a ReadMemory is in force, read buffers come from it and all go back to it,
// large files and failed reads alike; once the scope ends the heap is used again.
TEST_F(FileSystemTest, ReadBuffersComeFromTheReadMemoryInForce) {
  write("small", "abc");
  write("large", std::string(300000, 'y'));
  CountingMemory counting;
  fs::ReadMemory memory{CountingMemory::allocate, &counting};
  {
    fs::ReadMemoryScope scope(&memory);
    for (const char *name : {"small", "large", "missing"}) {
      auto got = fs::read_file(path(name));
      if (got) {
        EXPECT_GE(counting.live.size(), 1u) << name;
      }
    }
    // `got` is declared after `scope` and so destroyed before it: the buffer goes back while the
    // counting memory is still in force.
    auto got = fs::read_file(path("large"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 300000u);
  }
  // Three reads succeed inside the scope (small, large, large again), each needing at least one
  // block.
  EXPECT_GE(counting.handed_out, 3u);
  EXPECT_TRUE(counting.live.empty());
  EXPECT_FALSE(counting.foreign_free);
  EXPECT_EQ(fs::read_memory(), nullptr);
  // An unchanged count after the next read shows that its buffer came from elsewhere.
  std::size_t before = counting.handed_out;
  auto got = fs::read_file(path("small"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->begin(), got->end()), "abc");
  EXPECT_EQ(counting.handed_out, before);
}

// Files whose size the system does not know beforehand (it says 0) are read to
// their end all the same.
TEST_F(FileSystemTest, FilesOfUnknownSizeAreReadToTheEnd) {
  struct stat st {};
  // Skips where there is no /proc, or where the file reports a real size and the case would not be
  // exercised.
  if (stat("/proc/self/status", &st) != 0 || st.st_size != 0) GTEST_SKIP();
  auto got = fs::read_file("/proc/self/status");
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(std::string(got->begin(), got->end()).find("Name:"), std::string::npos);
  // Guards against a read that finds "Name:" near the top and then stops short.
  EXPECT_GT(got->size(), 100u);
}

TEST_F(FileSystemTest, UnreadablePathsGiveNothing) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  EXPECT_FALSE(fs::read_file(path("missing")).has_value());
  // On Linux a directory can be opened for reading and fails only when read, so this covers a
  // later failure than the missing file does.
  EXPECT_FALSE(fs::read_file(path("dir")).has_value());
  if (geteuid() != 0) {  // root reads files whatever their permissions
    write("locked", "secret");
    ASSERT_EQ(chmod(path("locked").c_str(), 0), 0);
    EXPECT_FALSE(fs::read_file(path("locked")).has_value());
  }
}

TEST_F(FileSystemTest, KindsFollowSymbolicLinks) {
  write("file", "x");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("file").c_str(), path("to_file").c_str()), 0);
  ASSERT_EQ(symlink(path("dir").c_str(), path("to_dir").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
  struct Case {
    std::string path;
    fs::Kind kind;
  };
  const Case cases[] = {
      {path("file"), fs::Kind::regular},     {path("to_file"), fs::Kind::regular},
      {path("dir"), fs::Kind::directory},    {path("to_dir"), fs::Kind::directory},
      {path("dangling"), fs::Kind::missing}, {path("missing"), fs::Kind::missing},
      {path("pipe"), fs::Kind::other},       {"/dev/null", fs::Kind::character_device},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(fs::path_info(c.path).kind, c.kind) << c.path;
  }
  auto dir = fs::path_info(path("dir")).id;
  auto link = fs::path_info(path("to_dir")).id;
  // Identities are compared through `<` alone: neither being less than the other means they are
  // equal.
  EXPECT_FALSE(dir < link || link < dir) << "a link to a directory has the directory's identity";
  auto other = fs::path_info(root_).id;
  EXPECT_TRUE(dir < other || other < dir);
}

TEST_F(FileSystemTest, DirectoryEntriesLeaveOutDotEntries) {
  write(".hidden", "");
  write("plain", "");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  auto names = fs::directory_entries(root_);
  ASSERT_TRUE(names.has_value());
  // The system lists entries in no fixed order. Once sorted, ".hidden" comes first because "." is
  // a lower byte than any letter.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "plain", "sub"}));
  EXPECT_FALSE(fs::directory_entries(path("missing")).has_value());
}

TEST_F(FileSystemTest, MakeDirectoryMakesOneLevelOnly) {
  // The optional holds an error message, so an empty one means success.
  EXPECT_FALSE(fs::make_directory(path("new")).has_value());
  EXPECT_EQ(fs::path_info(path("new")).kind, fs::Kind::directory);

  auto again = fs::make_directory(path("new"));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->find(path("new")), std::string::npos) << *again;

  // The parent "a" does not exist, so the call must fail and must not leave "a" behind.
  auto deep = fs::make_directory(path("a/b"));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(fs::path_info(path("a")).kind, fs::Kind::missing);
}

}  // namespace
