// The operating-system seam of the files module: reading whole files and standard
// input, the kind and identity of a path, directory entries and making a directory.
// One implementation per platform: file_system_posix.cpp and file_system_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvek::fs {

// What a path names once symbolic links are followed.
enum class Kind { missing, regular, character_device, directory, other };

// Identity of a directory, so a walk can tell when a link leads back into a
// directory it is still listing.
struct DirectoryId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator<(const DirectoryId &o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

struct PathInfo {
  Kind kind = Kind::missing;
  DirectoryId id;  // meaningful for directories only
};

// Where read buffers take their memory from while a ReadMemory is in force: an
// allocator of the shape of a Lua allocator ((data, block, old size, new size) ->
// block). The files module names the VM's, whose start-up block is in memory already;
// a fresh heap buffer for each file read at start-up cost a page fault every 4 KB.
// Files are read on one thread.
struct ReadMemory {
  void *(*allocate)(void *ud, void *ptr, std::size_t osize, std::size_t nsize);
  void *ud;
};

inline const ReadMemory *&read_memory() {
  static const ReadMemory *memory = nullptr;
  return memory;
}

// Puts `memory` in force for its lifetime. Every buffer made meanwhile must be gone
// before it ends, since the heap cannot free what the other allocator gave.
class ReadMemoryScope {
 public:
  explicit ReadMemoryScope(const ReadMemory *memory) : before_(read_memory()) {
    read_memory() = memory;
  }
  ~ReadMemoryScope() { read_memory() = before_; }
  ReadMemoryScope(const ReadMemoryScope &) = delete;
  ReadMemoryScope &operator=(const ReadMemoryScope &) = delete;

 private:
  const ReadMemory *before_;
};

// An allocator that leaves new elements uninitialised, so that a buffer about to be
// filled by a read is not cleared first (clearing the buffer of a large file costs
// as much as copying it), and takes its memory from the ReadMemory in force.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U> & /*other*/) noexcept {}
  T *allocate(std::size_t n) {
    if (const ReadMemory *memory = read_memory()) {
      if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
      void *p = memory->allocate(memory->ud, nullptr, 0, n * sizeof(T));
      if (p == nullptr) throw std::bad_alloc();
      return static_cast<T *>(p);
    }
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T *p, std::size_t n) {
    if (const ReadMemory *memory = read_memory()) {
      memory->allocate(memory->ud, p, n * sizeof(T), 0);
      return;
    }
    std::allocator<T>::deallocate(p, n);
  }
  template <class U>
  void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// The bytes of a file as read.
using FileBytes = std::vector<char, UninitializedAllocator<char>>;

// The whole contents of a file, byte for byte; nothing when it cannot be opened or
// read (missing, no permission, a directory).
std::optional<FileBytes> read_file(const std::string &path);

// Everything left on standard input, byte for byte (empty when it is closed).
std::string read_standard_input();

PathInfo path_info(const std::string &path);

// The entry names of a directory other than "." and "..", in the order the system
// yields them; nothing when the directory cannot be opened.
std::optional<std::vector<std::string>> directory_entries(const std::string &path);

// What a bounded listing found: the entry names of a directory that holds at most
// `limit` entries and whose names match file names exactly; `missing` when nothing
// can be found under the path at all (no such directory); `unknown` otherwise (too
// many entries, no permission to list, names compared without case).
struct Listing {
  enum class Status { listed, missing, unknown } status = Status::unknown;
  std::vector<std::string> names;
};
Listing list_directory(const std::string &path, std::size_t limit);

// Creates one directory; an empty optional on success, else a message.
std::optional<std::string> make_directory(const std::string &path);

}  // namespace orvek::fs
