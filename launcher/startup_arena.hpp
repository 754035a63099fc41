// The memory a VM asks for first, handed out from one block. Start-up allocates about
// a megabyte that lives for the whole run; taken page by page from the system, each
// fresh page costs a fault, and those faults were a fifth of start-up. One block
// (backed by a huge page where the system offers them) costs one.
//
// The arena only hands out: what is freed inside it stays where it is, and once it
// is used up every request goes to the allocator the VM had before. Lua-free: the
// allocator signature is spelt out, so the unit tests need no VM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__GNUC__)
#define ORVEK_ARENA_OUT_OF_LINE __attribute__((noinline))
#else
#define ORVEK_ARENA_OUT_OF_LINE
#endif

namespace orvek {

// The shape of a Lua allocator: (data, block, old size, new size) -> block.
using Allocator = void *(*)(void *ud, void *ptr, std::size_t osize, std::size_t nsize);

class StartupArena {
 public:
  StartupArena(char *base, std::size_t size) : base_(base), size_(base ? size : 0) {}

  void set_fallback(Allocator fallback, void *fallback_ud) {
    fallback_ = fallback;
    fallback_ud_ = fallback_ud;
  }

  bool owns(const void *p) const {
    auto at = reinterpret_cast<std::uintptr_t>(p);
    auto start = reinterpret_cast<std::uintptr_t>(base_);
    return base_ != nullptr && at >= start && at < start + size_;
  }

  std::size_t used() const { return used_; }

  // The allocator itself (see Allocator), falling back for what the arena does not
  // hold or cannot hold. Kept out of line, so that allocate's fast path needs no
  // stack frame.
  ORVEK_ARENA_OUT_OF_LINE void *reallocate(void *ptr, std::size_t osize, std::size_t nsize) {
    if (ptr != nullptr && owns(ptr)) {
      if (nsize == 0) return nullptr;  // freed: the bytes stay unused
      if (nsize <= osize) return ptr;
      auto *p = static_cast<char *>(ptr);
      // The block handed out last grows in place while there is room.
      if (p + rounded(osize) == base_ + used_ && p - base_ + rounded(nsize) <= size_) {
        used_ = static_cast<std::size_t>(p - base_) + rounded(nsize);
        return ptr;
      }
      void *moved = take(nsize);
      if (moved == nullptr) moved = fallback_(fallback_ud_, nullptr, 0, nsize);
      if (moved != nullptr) std::memcpy(moved, ptr, osize);
      return moved;
    }
    if (ptr == nullptr && nsize > 0) {
      if (void *p = take(nsize)) return p;
    }
    return fallback_(fallback_ud_, ptr, osize, nsize);
  }

  // A new block is most of what a VM asks for (some ten thousand of them in a
  // start-up), so it is handed out here without a call or a stack frame. Once the
  // arena is used up, every request of the rest of the run passes through here (a
  // large parse makes a million), so what the arena cannot or need not answer goes
  // straight on to the VM's own allocator; only blocks the arena holds go to
  // reallocate. `need - 1` is out of range for a request of nothing and for one
  // whose rounding overflowed, which the fallback answers.
  static void *allocate(void *ud, void *ptr, std::size_t osize, std::size_t nsize) {
    auto *arena = static_cast<StartupArena *>(ud);
    if (ptr == nullptr) {
      std::size_t need = rounded(nsize);
      if (need - 1 < arena->size_ - arena->used_) {
        void *p = arena->base_ + arena->used_;
        arena->used_ += need;
        return p;
      }
    } else if (arena->owns(ptr)) {
      return arena->reallocate(ptr, osize, nsize);
    }
    return arena->fallback_(arena->fallback_ud_, ptr, osize, nsize);
  }

 private:
  static constexpr std::size_t kAlignment = 16;
  static std::size_t rounded(std::size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }

  void *take(std::size_t n) {
    std::size_t need = rounded(n);
    if (need < n || need > size_ - used_) return nullptr;
    void *p = base_ + used_;
    used_ += need;
    return p;
  }

  char *base_;
  std::size_t size_;
  std::size_t used_ = 0;
  Allocator fallback_ = nullptr;
  void *fallback_ud_ = nullptr;
};

// A block of `size` bytes (a multiple of 2 MiB) aligned to 2 MiB and advised to be
// backed by huge pages, or no block where the system cannot give one. Its pages
// are only taken when first touched.
class ArenaBlock {
 public:
  explicit ArenaBlock(std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    std::size_t span = size + kHuge;
    void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    auto aligned = (start + kHuge - 1) & ~(kHuge - 1);
    // Only the aligned part is kept.
    if (aligned > start) munmap(raw, aligned - start);
    std::size_t tail = start + span - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void *>(aligned + size), tail);
    base_ = reinterpret_cast<char *>(aligned);
    size_ = size;
    madvise(base_, size_, MADV_HUGEPAGE);
#else
    (void)size;
#endif
  }
  ~ArenaBlock() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (base_ != nullptr) munmap(base_, size_);
#endif
  }
  ArenaBlock(const ArenaBlock &) = delete;
  ArenaBlock &operator=(const ArenaBlock &) = delete;

  char *data() const {
    return base_;
  }
  std::size_t size() const {
    return size_;
  }

 private:
  char *base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvek
