// Windows implementation of the files module's operating-system seam. Paths arrive
// as UTF-8 text and go to the wide-character API, so names outside the ANSI code
// page work; "/" and "\" both separate path parts.
#include "file_system.hpp"

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace orvek::fs {
namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;
using FindHandle = std::unique_ptr<void, FindCloser>;

// UTF-8 to UTF-16; nothing when the text is not valid UTF-8 (no such path can exist).
std::optional<std::wstring> widen(const std::string &text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::string narrow(const wchar_t *text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL that the count included
  return out;
}

std::string system_message(DWORD code) {
  wchar_t *buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buffer, &LocalFree);
  if (n == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::string text = narrow(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

bool read_all(std::FILE *f, std::string &out) {
  char chunk[65536];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
    out.append(chunk, got);
    if (got < sizeof chunk) return std::ferror(f) == 0;
  }
}

// Turns every "\r\n" into "\n", as the C runtime's text mode does when reading; a
// lone "\r" stays.
void collapse_line_breaks(std::string &text) {
  std::size_t to = 0;
  for (std::size_t from = 0; from < text.size(); ++from) {
    if (text[from] == '\r' && from + 1 < text.size() && text[from + 1] == '\n') continue;
    text[to++] = text[from];
  }
  text.resize(to);
}

}  // namespace

std::optional<FileBytes> read_file(const std::string &path) {
  auto wide = widen(path);
  if (!wide) return std::nullopt;
  // Read as Windows text: "\r\n" comes back as "\n", so text that programs write
  // through the VM's text-mode files reads back as it was written. The runtime's own
  // text mode is not used because it also ends the file at the first Ctrl+Z byte,
  // silently dropping the rest.
  std::unique_ptr<std::FILE, FileCloser> f(_wfopen(wide->c_str(), L"rb"));
  if (!f) return std::nullopt;
  std::string out;
  if (!read_all(f.get(), out)) return std::nullopt;
  collapse_line_breaks(out);
  return FileBytes(out.begin(), out.end());
}

std::string read_standard_input() {
  std::string out;
  // A pipe or a file is read like read_file reads files. A console keeps text mode,
  // where Ctrl+Z is how the user ends the input. The previous mode comes back
  // afterwards either way.
  int fd = _fileno(stdin);
  bool console = GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR;
  int old_mode = console ? -1 : _setmode(fd, _O_BINARY);
  read_all(stdin, out);
  std::clearerr(stdin);
  if (old_mode != -1) {
    _setmode(fd, old_mode);
    collapse_line_breaks(out);
  }
  return out;
}

PathInfo path_info(const std::string &path) {
  PathInfo info;
  auto wide = widen(path);
  if (!wide || wide->empty()) return info;
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows symbolic links and
  // junctions, so a link reports what it leads to and a dangling one is missing.
  // Backup semantics lets the call open directories; no access rights are asked for,
  // so files locked by other processes still answer.
  HANDLE raw = CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return info;
  Handle handle(raw);
  switch (GetFileType(raw)) {
    case FILE_TYPE_CHAR:
      info.kind = Kind::character_device;  // NUL, CON, serial ports
      return info;
    case FILE_TYPE_DISK:
      break;
    default:
      info.kind = Kind::other;  // pipes and whatever else is not on a disk
      return info;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(raw, &data)) {
    info.kind = Kind::other;
    return info;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = Kind::directory;
    info.id.device = data.dwVolumeSerialNumber;
    info.id.inode = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  } else {
    info.kind = Kind::regular;
  }
  return info;
}

std::optional<std::vector<std::string>> directory_entries(const std::string &path) {
  auto wide = widen(path);
  if (!wide) return std::nullopt;
  std::wstring pattern = *wide;
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE raw = FindFirstFileW(pattern.c_str(), &found);
  std::vector<std::string> names;
  if (raw == INVALID_HANDLE_VALUE) {
    // An empty directory still yields "." and ".."; reaching here means the path
    // could not be read as a directory at all.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return std::nullopt;
  }
  FindHandle handle(raw);
  do {
    const wchar_t *name = found.cFileName;
    if ((name[0] == L'.' && name[1] == L'\0') ||
        (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0')) {
      continue;
    }
    names.push_back(narrow(name));
  } while (FindNextFileW(raw, &found));
  return names;
}

// File names compare without case here, so a listing never rules a name out.
Listing list_directory(const std::string & /*path*/, std::size_t /*limit*/) {
  return {};
}

std::optional<std::string> make_directory(const std::string &path) {
  auto wide = widen(path);
  if (!wide) return "Could not make the directory " + path + ": the name is not valid UTF-8";
  if (CreateDirectoryW(wide->c_str(), nullptr)) return std::nullopt;
  return "Could not make the directory " + path + ": " + system_message(GetLastError());
}

}  // namespace orvek::fs
