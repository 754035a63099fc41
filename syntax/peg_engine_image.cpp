// The byte form of compiled grammar programs (see peg_engine_image.hpp): an opening
// mark, the tables in member order, a checksum. Numbers are eight bytes in the
// machine's order, as the bytes are only read by the build that wrote them.
#include "peg_engine_image.hpp"

#include <cstring>

namespace orvek::peg {
namespace image {
namespace {

constexpr std::string_view kOpening = "orvek grammar program 2\n";
// Marks in place of a record size for the tables that are not records.
constexpr std::uint64_t kTexts = 0xffff0001u;
constexpr std::uint64_t kConstants = 0xffff0002u;
constexpr std::size_t kNumber = sizeof(std::uint64_t);

// Eight bytes at a step: a program is half a megabyte, read at every start-up that
// uses it.
std::uint64_t checksum(std::string_view bytes) {
  // The length goes into the start value, so inputs of different lengths begin from different
  // states.
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ bytes.size();
  std::size_t i = 0;
  for (; i + kNumber <= bytes.size(); i += kNumber) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, kNumber);
    h = (h ^ w) * 0xff51afd7ed558ccdu;
    // Multiplying carries differences only towards the high bits; this brings them back down to
    // the low half.
    h ^= h >> 32;
  }
  // The up to seven bytes left over go in singly: 20 bytes make two whole steps, then four of
  // these.
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3u;
  return h;
}

}  // namespace

Writer::Writer() : out_(kOpening) {}

void Writer::number(std::uint64_t n) {
  char b[kNumber];
  std::memcpy(b, &n, kNumber);
  out_.append(b, kNumber);
}

void Writer::text(std::string_view s) {
  number(s.size());
  out_.append(s.data(), s.size());
}

void Writer::raw(const void *data, std::size_t count, std::size_t size) {
  number(size);
  // Size before count is the order raw_count reads. An empty table still writes both numbers.
  number(count);
  if (count) out_.append(static_cast<const char *>(data), count * size);
}

void Writer::table(const std::vector<std::string> &items) {
  number(kTexts);
  number(items.size());
  for (const auto &s : items) text(s);
}

void Writer::table(const std::vector<Constant> &items) {
  number(kConstants);
  number(items.size());
  for (const auto &c : items) {
    // All four fields are written whatever the kind, so the reader takes them without branching.
    number(c.kind);
    number(c.boolean ? 1 : 0);
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof c.number, "a number is eight bytes");
    // The bit pattern travels, not a printed value, so nothing is rounded.
    std::memcpy(&bits, &c.number, sizeof bits);
    number(bits);
    text(c.text);
  }
}

std::string Writer::finish() {
  // The sum is taken before number() appends it, so it covers the opening and all tables but not
  // itself.
  number(checksum(out_));
  return std::move(out_);
}

Reader::Reader(std::string_view bytes) : in_(bytes) {
  if (bytes.size() < kOpening.size() + kNumber || bytes.substr(0, kOpening.size()) != kOpening) {
    throw Refused{"not a compiled grammar program"};
  }
  // The length test above keeps this from wrapping. The shortest input accepted is 32 bytes, the
  // 24 of the opening and the sum, which leaves pos_ equal to end_.
  end_ = bytes.size() - kNumber;
  std::uint64_t stored = 0;
  std::memcpy(&stored, bytes.data() + end_, kNumber);
  if (stored != checksum(bytes.substr(0, end_))) throw Refused{"checksum does not match"};
  pos_ = kOpening.size();
}

std::uint64_t Reader::number() {
  // pos_ must never pass end_, or this unsigned difference would wrap and let the read through.
  if (end_ - pos_ < kNumber) throw Refused{"program bytes end early"};
  std::uint64_t n = 0;
  std::memcpy(&n, in_.data() + pos_, kNumber);
  pos_ += kNumber;
  return n;
}

std::string_view Reader::text() {
  std::uint64_t n = number();
  if (n > end_ - pos_) throw Refused{"program bytes end early"};
  // This is a view into the caller's bytes, so both tables copy it into strings of their own.
  std::string_view s = in_.substr(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

std::size_t Reader::raw_count(std::size_t size) {
  if (number() != size) throw Refused{"records of another size (another build)"};
  std::uint64_t count = number();
  // Dividing avoids the overflow that count * size could have: with 40 bytes left and records of
  // 16, a count of 3 is refused.
  if (count > (end_ - pos_) / size) throw Refused{"program bytes end early"};
  return static_cast<std::size_t>(count);
}

void Reader::raw_copy(void *to, std::size_t bytes) {
  // There is no bounds check here; the caller must first get its count from raw_count.
  std::memcpy(to, in_.data() + pos_, bytes);
  pos_ += bytes;
}

void Reader::table(std::vector<std::string> &items) {
  if (number() != kTexts) throw Refused{"a table of texts expected"};
  std::uint64_t count = number();
  // Every text takes at least its length.
  if (count > (end_ - pos_) / kNumber) throw Refused{"program bytes end early"};
  items.clear();
  items.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) items.emplace_back(text());
}

void Reader::table(std::vector<Constant> &items) {
  if (number() != kConstants) throw Refused{"a table of constants expected"};
  std::uint64_t count = number();
  // A constant takes at least four numbers, so 100 bytes left allow three at most. Testing this
  // first keeps a bad count from reserving huge storage.
  if (count > (end_ - pos_) / (4 * kNumber)) throw Refused{"program bytes end early"};
  items.clear();
  items.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    Constant c;
    std::uint64_t kind = number();
    // The kind is tested as a plain number, before the cast to the enum.
    if (kind > Constant::String) throw Refused{"unknown kind of constant"};
    c.kind = static_cast<Constant::Kind>(kind);
    c.boolean = number() != 0;
    std::uint64_t bits = number();
    std::memcpy(&c.number, &bits, sizeof bits);
    c.text = std::string(text());
    items.push_back(std::move(c));
  }
}

void Reader::finish() const {
  // end_ excludes the checksum, so a complete read stops exactly there.
  if (pos_ != end_) throw Refused{"bytes left over after the program"};
}

}  // namespace image
}  // namespace orvek::peg
