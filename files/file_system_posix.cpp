// POSIX implementation of the files module's operating-system seam.
#include "file_system.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace orvek::fs {
namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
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

std::optional<std::string> read_file(const std::string &path) {
  // Binary mode: contents come back byte for byte, NUL bytes and "\r\n" included.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  std::string out;
  // A directory opens on some systems but fails to read (EISDIR): that is no file.
  if (!read_all(f.get(), out)) return std::nullopt;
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

std::optional<std::string> make_directory(const std::string &path) {
  if (mkdir(path.c_str(), 0777) == 0) return std::nullopt;
  int err = errno;
  return "Could not make the directory " + path + ": " + std::strerror(err);
}

}  // namespace orvek::fs
