// Compiled grammar programs as bytes and back, so that an executable can carry its
// grammars already compiled. The writer and reader walk a program's members in one
// fixed order (Program::each_member in peg_engine.cpp): a table of plain records goes
// out as its record size, its count and its bytes; tables of texts and constants go
// item by item. The bytes are only good for the build that wrote them: the reader
// refuses other record sizes, a wrong checksum or bytes left over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "peg_engine.hpp"

namespace orvek::peg::image {

// Raised by the reader for bytes it cannot take.
struct Refused {
  std::string why;
};

class Writer {
 public:
  Writer();
  template <class... Tables>
  void operator()(const Tables &...tables) {
    (table(tables), ...);
  }
  // The finished bytes.
  std::string finish();

 private:
  template <class Item>
  void table(const std::vector<Item> &items) {
    static_assert(std::is_trivially_copyable_v<Item>, "a table of records must copy as bytes");
    raw(items.data(), items.size(), sizeof(Item));
  }
  void table(const std::vector<std::string> &items);
  void table(const std::vector<Constant> &items);
  void raw(const void *data, std::size_t count, std::size_t size);
  void number(std::uint64_t n);
  void text(std::string_view s);
  std::string out_;
};

class Reader {
 public:
  // Checks the opening and the checksum; raises Refused.
  explicit Reader(std::string_view bytes);
  template <class... Tables>
  void operator()(Tables &...tables) {
    (table(tables), ...);
  }
  // Raises Refused unless every byte was read.
  void finish() const;

 private:
  template <class Item>
  void table(std::vector<Item> &items) {
    static_assert(std::is_trivially_copyable_v<Item>, "a table of records must copy as bytes");
    std::size_t count = raw_count(sizeof(Item));
    items.resize(count);
    if (count) raw_copy(items.data(), count * sizeof(Item));
  }
  void table(std::vector<std::string> &items);
  void table(std::vector<Constant> &items);
  std::size_t raw_count(std::size_t size);
  void raw_copy(void *to, std::size_t bytes);
  std::uint64_t number();
  std::string_view text();
  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;  // where the checksum starts
};

}  // namespace orvek::peg::image
