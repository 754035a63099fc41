// POSIX implementation of the files module's operating-system seam.
#include "file_system.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace orvek::fs {
namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

// Reads `f` to its end; false when a read error stops it early.
bool read_all(std::FILE *f, std::string &out) {
  char chunk[65536];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
    out.append(chunk, got);
    if (got < sizeof chunk) return std::ferror(f) == 0;
  }
}

}  // namespace

struct DescriptorCloser {
  int fd;
  ~DescriptorCloser() { close(fd); }
};

std::optional<FileBytes> read_file(const std::string &path) {
  // Contents come back byte for byte, NUL bytes and "\r\n" included.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DescriptorCloser closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  FileBytes out;
  // A regular file is read in one call when it still has the size it was found
  // with; anything else (a device, a pipe, a file still growing) is read on to its
  // end.
  std::size_t expected = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  std::size_t have = 0;
  std::size_t want = expected + 1;
  for (;;) {
    if (out.size() < have + want) out.resize(have + want);
    ssize_t got = read(fd, out.data() + have, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    if (have == expected && expected > 0 && static_cast<std::size_t>(got) < want) break;
    want = 65536;
  }
  out.resize(have);
  return out;
}

std::string read_standard_input() {
  std::string out;
  read_all(stdin, out);  // a closed or failing stdin yields what was read so far
  std::clearerr(stdin);
  return out;
}

PathInfo path_info(const std::string &path) {
  struct stat st {};
  PathInfo info;
  if (stat(path.c_str(), &st) != 0) return info;
  if (S_ISREG(st.st_mode)) {
    info.kind = Kind::regular;
  } else if (S_ISCHR(st.st_mode)) {
    info.kind = Kind::character_device;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = Kind::directory;
    info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  } else {
    info.kind = Kind::other;
  }
  return info;
}

std::optional<std::vector<std::string>> directory_entries(const std::string &path) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  return names;
}

Listing list_directory(const std::string &path, std::size_t limit) {
  Listing listing;
#ifdef __APPLE__
  // Names may differ from the files they open only in case there.
  (void)path;
  (void)limit;
  return listing;
#else
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) listing.status = Listing::Status::missing;
    return listing;
  }
  errno = 0;
  while (const dirent *entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (listing.names.size() == limit) return listing;  // unknown: too many
    listing.names.emplace_back(entry->d_name);
  }
  if (errno != 0) return listing;
  listing.status = Listing::Status::listed;
  return listing;
#endif
}

std::optional<std::string> make_directory(const std::string &path) {
  if (mkdir(path.c_str(), 0777) == 0) return std::nullopt;
  int err = errno;
  return "Could not make the directory " + path + ": " + std::strerror(err);
}

}  // namespace orvek::fs
