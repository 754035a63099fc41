// The start-up arena: blocks come from the arena while it has room and from the
// allocator behind it afterwards; growing, shrinking and freeing keep every byte a
// block held, wherever the block lives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "startup_arena.hpp"

namespace {

using orvek::StartupArena;

// The allocator behind the arena: the C heap, counting what it was asked for.
struct Heap {
  int allocations = 0;
  int frees = 0;
  static void *allocate(void *ud, void *ptr, std::size_t /*osize*/, std::size_t nsize) {
    auto *heap = static_cast<Heap *>(ud);
    if (nsize == 0) {
      if (ptr != nullptr) ++heap->frees;
      std::free(ptr);
      return nullptr;
    }
    if (ptr == nullptr) ++heap->allocations;
    return std::realloc(ptr, nsize);
  }
};

class StartupArenaTest : public testing::Test {
 protected:
  void SetUp() override { arena.set_fallback(Heap::allocate, &heap); }
  void *alloc(void *ptr, std::size_t osize, std::size_t nsize) {
    return StartupArena::allocate(&arena, ptr, osize, nsize);
  }
  std::vector<char> block = std::vector<char>(1024);
  StartupArena arena{block.data(), block.size()};
  Heap heap;
};

TEST_F(StartupArenaTest, BlocksComeFromTheArenaAlignedUntilItIsFull) {
  std::vector<void *> got(10);
  for (void *&p : got) p = alloc(nullptr, 0, 100);
  int inside = 0;
  for (void *p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    if (arena.owns(p)) ++inside;
  }
  EXPECT_EQ(inside, 9);  // 9 blocks of 112 bytes fit in 1024
  EXPECT_EQ(heap.allocations, 1);
  for (void *p : got) alloc(p, 100, 0);
  EXPECT_EQ(heap.frees, 1);  // only the heap's own block goes back
}

TEST_F(StartupArenaTest, GrowingKeepsTheBytesWhereverTheBlockEndsUp) {
  auto *first = static_cast<char *>(alloc(nullptr, 0, 16));
  std::memcpy(first, "0123456789abcde", 16);
  auto *grown = static_cast<char *>(alloc(first, 16, 64));  // the last block grows in place
  EXPECT_EQ(grown, first);
  auto *other = static_cast<char *>(alloc(nullptr, 0, 32));
  auto *moved = static_cast<char *>(alloc(grown, 64, 128));  // no longer last: moves
  EXPECT_NE(moved, grown);
  EXPECT_TRUE(arena.owns(moved));
  EXPECT_STREQ(moved, "0123456789abcde");
  auto *out = static_cast<char *>(alloc(moved, 128, 4096));  // too big: to the heap
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(arena.owns(out));
  EXPECT_STREQ(out, "0123456789abcde");
  EXPECT_EQ(alloc(other, 32, 8), other);  // shrinking stays in place
  alloc(out, 4096, 0);
  EXPECT_EQ(heap.frees, 1);
}

TEST_F(StartupArenaTest, ABlockThatExactlyFillsTheRestComesFromTheArena) {
  void *first = alloc(nullptr, 0, 1000);  // 1008 bytes taken: 16 are left
  EXPECT_TRUE(arena.owns(first));
  void *exact = alloc(nullptr, 0, 16);
  EXPECT_TRUE(arena.owns(exact));
  void *next = alloc(nullptr, 0, 1);  // nothing is left
  EXPECT_FALSE(arena.owns(next));
  alloc(next, 1, 0);
  EXPECT_EQ(heap.allocations, 1);
}

TEST_F(StartupArenaTest, RequestsOfNothingOrOfTooMuchAreLeftToTheHeap) {
  EXPECT_EQ(alloc(nullptr, 0, 0), nullptr);
  // Rounded up, this size wraps around to nothing: it must not be taken from the arena.
  EXPECT_EQ(alloc(nullptr, 0, static_cast<std::size_t>(-1)), nullptr);
  EXPECT_EQ(alloc(nullptr, 0, static_cast<std::size_t>(-1) - 20), nullptr);
  EXPECT_EQ(arena.used(), 0u);
  EXPECT_TRUE(arena.owns(alloc(nullptr, 0, 1024)));  // the whole arena is still there
}

TEST_F(StartupArenaTest, WithoutABlockEverythingGoesToTheHeap) {
  StartupArena none(nullptr, 1024);
  none.set_fallback(Heap::allocate, &heap);
  void *p = StartupArena::allocate(&none, nullptr, 0, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(none.owns(p));
  StartupArena::allocate(&none, p, 10, 0);
  EXPECT_EQ(heap.allocations, 1);
  EXPECT_EQ(heap.frees, 1);
}

TEST(ArenaBlock, IsAlignedToAHugePageWhereItExists) {
  orvek::ArenaBlock block(std::size_t{2} << 20);
  if (block.data() == nullptr) GTEST_SKIP();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % (std::size_t{2} << 20), 0u);
  block.data()[block.size() - 1] = 'x';  // every byte is writable
  EXPECT_EQ(block.data()[block.size() - 1], 'x');
}

}  // namespace
