// The native grammar engine: the `re` notation reader, the compiler to matching
// machine code, the machine itself and the conversion of its capture list into the
// events the replay loop evaluates. Capture semantics follow what the parser's LPeg
// path gives, so both paths build the same trees.
#include "peg_engine.hpp"
#include "peg_engine_image.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <unordered_map>

namespace orvek::peg {

namespace {

// Raised while compiling or matching when exact emulation is not possible.
struct Unsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using CharSet = std::array<std::uint64_t, 4>;

bool has(const CharSet &set, unsigned char c) {
  return (set[c >> 6] >> (c & 63)) & 1u;
}
void add(CharSet &set, unsigned char c) {
  set[c >> 6] |= std::uint64_t{1} << (c & 63);
}

enum class T : std::uint8_t {
  True,
  False,
  Any,
  Char,
  Set,
  Lit,
  Seq,
  Choice,
  Star,
  Opt,
  And,
  Not,
  Rule,
  Cap,
  AtBreak,
  Indent,
  BackRef
};

// Capture kinds, as recorded by the machine.
enum CapKind : std::uint16_t {
  CPosition,
  CConst,
  CArg,
  CSimple,
  CGroup,
  CTable,
  CSubst,
  CString,
  CNum,
  CFunc,
  CFold,
  CNow,
  CPack,
  CIndent,
  CClose,
  CNode,  // (context, start, body, stop) -> function: the context and positions implied
  // A named group holding only the indentation of the line: one leaf record, which
  // spans the indentation as an indentation capture does. It gives no value
  // except as a field, and a back reference compares its text in place.
  CIndentGroup,
  // What a fold or a `now` capture becomes when it closes around one capture that
  // gives one value: that value is all it gives, so the record stays as a leaf
  // that gives nothing and the capture inside stands in its place.
  CVoid
};

// Kinds whose capture always gives exactly one value (a simple capture only when
// it has no captures inside).
constexpr std::uint32_t kOneValueKinds =
    (1u << CNode) | (1u << CFunc) | (1u << CTable) | (1u << CPosition) | (1u << CConst) |
    (1u << CArg) | (1u << CSubst) | (1u << CString) | (1u << CPack) | (1u << CIndent);

struct Node {
  T t;
  int a = -1, b = -1;  // children
  int v = 0;           // char, set, literal, rule, name
  int kind = 0;        // capture kind
};

enum Op : std::uint8_t {
  OAny,
  OChar,
  OSet,
  OSpan,
  OLit,
  OAtBreak,
  OIndent,
  OBackRef,
  OChoice,
  OCommit,
  OPartialCommit,
  OBackCommit,
  OFailTwice,
  OFail,
  OJmp,
  OCall,
  ORet,
  OEnd,
  OOpenCap,
  OCloseCap,
  OFullCap,
  OTestSet,
  OSwitch,
  OTestLit,  // the subject goes on with literal arg2, or jump to arg
  OSetOr,    // a byte of set arg2 is taken and jump to arg, or go on
  OLitOr,    // literal arg2 is taken and jump to arg, or go on
  // Made from the generated code by its last pass: a byte test with the choice
  // right after it, and a commit whose target returns.
  OTestChoice,
  OCommitRet,
  OIndentGroup,  // a named group of the line's indentation, as one record
  OCloseOne,     // the close of a fold or `now` capture (see CVoid)
  // The byte tests above for sets without the byte 0: the subject is followed by
  // a 0 byte, so they need no test for its end (see unchecked()).
  OSetU,
  OSpanU,
  OTestSetU,
  OSetOrU,
  OTestChoiceU,
  // A commit whose target is another commit, or the partial commit of a loop:
  // both steps at once.
  OCommitCommit,
  OCommitPartial,
  // Pairs of instructions that follow one another often, as one step (fuse()):
  // two opens (the second one's kind and index in arg: kind | index << 16), an
  // open and a call (the call's target in arg), and a close with the return,
  // commit or commit-and-return after it (a commit's target in arg).
  OOpenOpen,
  OOpenCall,
  OCloseRet,
  OCloseCommit,
  OCloseCommitRet,
  // More pairs: the first one's work, then straight on to the second one's code
  // (a direct jump instead of a dispatch), which reads its own operands.
  OSpanSetOr,
  OSpanTestChoice,
  OSpanSwitch,
  OCloseTestChoice,
  OCharTestChoice,
  OOpenChar,
  OOpenSetOr,
  OSetOrChar,
  OIndentSwitch,
  OCloseOneCommit,
  OCloseOneCommitCommit,
  OCloseOneCloseOne,
  OOpenSpan,
  OOpenIndent,
  OCloseClose,
  OSpanChar,
  OLitOrTestChoice,
  // A choice and the call, or open and call, after it (a switch's jumps lead to
  // such choices).
  OChoiceCall,
  OChoiceOpenCall,
  // Two opens, then the back reference or call after them.
  OOpenOpenBackRef,
  OOpenOpenCall,
  // A loop's partial commit that leads to a byte test and choice: a direct jump
  // to its code.
  OPartialCommitTestChoice,
  OPartialCommitTestChoiceU,
  // A byte test and choice whose failure leads to another one.
  OTestChoiceUChain
};

struct Instr {
  Op op;
  std::uint16_t kind = 0;
  std::int32_t arg = 0;   // jump target, char, set, literal
  std::int32_t arg2 = 0;  // capture index
};

// An instruction as the machine runs it: the address of its code (with GCC and
// Clang) and its operands; a capture's kind goes in arg.
struct Threaded {
  const void *go;
  std::int32_t arg;
  std::int32_t arg2;
};

struct RunCache {
  std::vector<Threaded> code;  // the byte set tables, then the code
  std::size_t code_at = 0;
  std::once_flag once;
};

}  // namespace

class Program {
 public:
  std::vector<Node> nodes;
  std::vector<CharSet> sets;
  std::vector<std::string> literals;
  std::vector<std::string> functions;
  std::vector<std::string> fields;  // group names
  std::vector<Constant> constants;
  std::vector<std::string> rule_names;
  std::vector<int> rule_body;
  std::vector<Instr> code;
  // Jump tables of choices among many alternatives, by next byte (256: at the
  // end): 257 bytes per table, each the place of a target in switch_targets
  // after the table's first (a choice has few targets, and tables are many).
  std::vector<std::uint8_t> switch_places;
  std::vector<std::int32_t> switch_targets;
  // The byte sets as 256 bytes each (1: in the set), so that a test is one load.
  std::vector<std::uint8_t> members;
  // What the machine needs of the members above, in a fixed order, for writing a
  // program as bytes and reading it back (peg_engine_image.hpp); the pattern tree,
  // the rules and the sets as bits only serve the compiler. A new member must be
  // added here or to compile_only.
  template <class P, class Visitor>
  static void each_member(P &p, Visitor &v) {
    v(p.members, p.literals, p.functions, p.fields, p.constants, p.code, p.switch_places,
      p.switch_targets);
  }
  static constexpr int kCompileOnly = 4;  // nodes, sets, rule_names, rule_body
  // The code as the machine runs it, made by the first match (only the machine
  // knows the addresses of its instructions' code) and kept with the program.
  // The byte sets' tables go right before the code, in the same storage: a set
  // test reads at its offset from the code (in the instruction), so the machine
  // keeps no register for the tables.
  const Threaded *threaded(const void *const *targets) const {
    std::call_once(run_.once, [&] {
      // Before the code: the byte sets' tables, the switches' places and their
      // targets, each padded to whole instructions.
      auto slots = [](std::size_t bytes) {
        return (bytes + sizeof(Threaded) - 1) / sizeof(Threaded);
      };
      std::size_t places_at = slots(members.size());
      std::size_t targets_at = places_at + slots(switch_places.size());
      std::size_t before = targets_at + slots(switch_targets.size() * sizeof(std::int32_t));
      run_.code.assign(before + code.size(), Threaded{nullptr, 0, 0});
      auto *bytes = reinterpret_cast<unsigned char *>(run_.code.data());
      if (!members.empty()) std::memcpy(bytes, members.data(), members.size());
      if (!switch_places.empty()) {
        std::memcpy(bytes + places_at * sizeof(Threaded), switch_places.data(),
                    switch_places.size());
      }
      if (!switch_targets.empty()) {
        std::memcpy(bytes + targets_at * sizeof(Threaded), switch_targets.data(),
                    switch_targets.size() * sizeof(std::int32_t));
      }
      // Offsets from the code's start, in bytes.
      auto from_code = [&](std::size_t slot, std::size_t byte) {
        return static_cast<std::int32_t>(byte) -
               static_cast<std::int32_t>((before - slot) * sizeof(Threaded));
      };
      Threaded *out = run_.code.data() + before;
      for (const Instr &in : code) {
        Threaded t{targets ? targets[in.op] : nullptr, in.arg, in.arg2};
        switch (in.op) {
          case OSet:
          case OSpan:
          case OSetU:
          case OSpanU:
          case OSpanSetOr:
          case OSpanTestChoice:
          case OSpanSwitch:
          case OSpanChar:
            t.arg = from_code(0, static_cast<std::size_t>(in.arg) * 256);
            break;
          case OTestSet:
          case OTestChoice:
          case OSetOr:
          case OTestSetU:
          case OTestChoiceU:
          case OSetOrU:
          case OSetOrChar:
          case OTestChoiceUChain:
            t.arg2 = from_code(0, static_cast<std::size_t>(in.arg2) * 256);
            break;
          case OSwitch:
            t.arg = from_code(places_at, static_cast<std::size_t>(in.arg));
            t.arg2 =
                from_code(targets_at, static_cast<std::size_t>(in.arg2) * sizeof(std::int32_t));
            break;
          case OOpenCap:
          case OFullCap:
          case OIndentGroup:
          case OOpenCall:
          case OOpenChar:
          case OOpenSetOr:
          case OOpenSpan:
          case OOpenIndent:
          case OIndentSwitch:
            // A capture's kind and index as they lie in its record: one store.
            // An open capture's record starts as open, a full one's as a leaf.
            t.arg2 =
                tag(in.kind, in.op != OFullCap && in.op != OIndentGroup && in.op != OIndentSwitch,
                    in.arg2);
            break;
          case OOpenOpen:
          case OOpenOpenBackRef:
          case OOpenOpenCall:
            t.arg2 = tag(in.kind, true, in.arg2);
            t.arg = tag(in.arg & 0xffff, true, in.arg >> 16);
            break;
          default:
            break;
        }
        // Without threaded code the machine runs the program's own instructions.
        *out++ = t;
      }
      run_.code_at = before;
    });
    return run_.code.data() + run_.code_at;
  }
  // A capture's kind, state and index as one word, laid out as in its record.
  static std::int32_t tag(int kind, bool open, int idx) {
    struct {
      std::uint8_t kind;
      std::uint8_t open;
      std::int16_t idx;
    } t{static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(open),
        static_cast<std::int16_t>(idx)};
    std::int32_t word;
    static_assert(sizeof t == sizeof word, "a tag is one word");
    std::memcpy(&word, &t, sizeof word);
    return word;
  }
  // Each byte set is kept once (programs test the same few sets in many places).
  int set_id(const CharSet &set) {
    auto it = std::find(sets.begin(), sets.end(), set);
    if (it != sets.end()) return static_cast<int>(it - sets.begin());
    sets.push_back(set);
    return static_cast<int>(sets.size() - 1);
  }
  int function_id(const std::string &name) { return intern(functions, name); }
  int field_id(const std::string &name) { return intern(fields, name); }
  static int intern(std::vector<std::string> &list, const std::string &name) {
    auto it = std::find(list.begin(), list.end(), name);
    if (it != list.end()) return static_cast<int>(it - list.begin());
    list.push_back(name);
    return static_cast<int>(list.size() - 1);
  }

 private:
  mutable RunCache run_;
};

namespace {

// ---------------------------------------------------------------------------
// Reading the notation.

class Reader {
 public:
  Reader(std::string_view text, Program &prog) : s_(text), p_(prog) {}

  int read_all() {
    skip();
    int start;
    if (at_definition()) {
      grammar_ = true;
      while (at_definition()) {
        std::string name = read_name();
        skip();
        pos_ += 2;  // "<-"
        int r = rule_index(name);
        int body = exp();
        if (defined_[r]) throw Unsupported("rule '" + name + "' defined twice");
        defined_[r] = true;
        p_.rule_body[r] = body;
      }
      start = 0;
      for (std::size_t r = 0; r < defined_.size(); ++r) {
        if (!defined_[r]) throw Unsupported("rule '" + p_.rule_names[r] + "' undefined");
      }
      start = node(T::Rule, -1, -1, start);
    } else {
      start = exp();
    }
    if (pos_ != s_.size()) throw Unsupported("pattern text not read to its end");
    return start;
  }

 private:
  std::string_view s_;
  Program &p_;
  std::size_t pos_ = 0;
  bool grammar_ = false;
  std::vector<bool> defined_;
  int depth_ = 0;

  char peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  bool looking_at(const char *lit) const {
    std::size_t n = std::strlen(lit);
    return s_.substr(pos_, n) == lit;
  }
  static bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
  static bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }

  void skip() {
    for (;;) {
      if (pos_ < s_.size() && space(s_[pos_])) {
        ++pos_;
      } else if (looking_at("--")) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  std::string read_name() {
    std::size_t b = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    return std::string(s_.substr(b, pos_ - b));
  }

  // name S "<-" ahead?
  bool at_definition() {
    if (!name_start(peek())) return false;
    std::size_t save = pos_;
    read_name();
    skip();
    bool yes = looking_at("<-");
    pos_ = save;
    return yes;
  }

  int node(T t, int a = -1, int b = -1, int v = 0, int kind = 0) {
    p_.nodes.push_back(Node{t, a, b, v, kind});
    return static_cast<int>(p_.nodes.size() - 1);
  }

  int rule_index(const std::string &name) {
    auto it = std::find(p_.rule_names.begin(), p_.rule_names.end(), name);
    if (it != p_.rule_names.end()) return static_cast<int>(it - p_.rule_names.begin());
    p_.rule_names.push_back(name);
    p_.rule_body.push_back(-1);
    defined_.push_back(false);
    return static_cast<int>(p_.rule_names.size() - 1);
  }

  int set_node(const CharSet &set) { return node(T::Set, -1, -1, p_.set_id(set)); }
  int range(int lo, int hi) {
    CharSet set{};
    for (int c = lo; c <= hi; ++c) add(set, static_cast<unsigned char>(c));
    return set_node(set);
  }
  int chars(const char *list) {
    CharSet set{};
    for (const char *c = list; *c; ++c) add(set, static_cast<unsigned char>(*c));
    return set_node(set);
  }
  int literal(const std::string &text) {
    if (text.empty()) return node(T::True);
    if (text.size() == 1) return node(T::Char, -1, -1, static_cast<unsigned char>(text[0]));
    p_.literals.push_back(text);
    return node(T::Lit, -1, -1, static_cast<int>(p_.literals.size() - 1));
  }
  int capture(int kind, int idx, int inner) { return node(T::Cap, inner, -1, idx, kind); }
  int constant(Constant c) {
    p_.constants.push_back(std::move(c));
    return static_cast<int>(p_.constants.size() - 1);
  }
  int seq(int a, int b) { return node(T::Seq, a, b); }

  static bool all_digits(const std::string &s) {
    return !s.empty() && s.size() < 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  // The C locale's character classes, by their one-letter names.
  int predefined(const std::string &name) {
    static const std::pair<const char *, int (*)(int)> kClasses[] = {
        {"a", [](int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 1 : 0; }},
        {"d", [](int c) { return c >= '0' && c <= '9' ? 1 : 0; }},
        {"l", [](int c) { return c >= 'a' && c <= 'z' ? 1 : 0; }},
        {"u", [](int c) { return c >= 'A' && c <= 'Z' ? 1 : 0; }},
        {"s", [](int c) { return space(static_cast<char>(c)) ? 1 : 0; }},
        {"w",
         [](int c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? 1
                                                                                             : 0;
         }},
        {"x",
         [](int c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ? 1
                                                                                             : 0;
         }},
    };
    for (const auto &[n, f] : kClasses) {
      bool lower = name == n;
      bool upper = name.size() == 1 && name[0] == n[0] - 'a' + 'A';
      if (lower || upper) {
        CharSet set{};
        for (int c = 0; c < 256; ++c) {
          if ((f(c) != 0) == lower) add(set, static_cast<unsigned char>(c));
        }
        return set_node(set);
      }
    }
    throw Unsupported("name '" + name + "' undefined");
  }

  // `%name`: the parser's definitions that are patterns.
  int defined(const std::string &name) {
    if (name == "nl")
      return seq(node(T::Opt, node(T::Char, -1, -1, '\r')), node(T::Char, -1, -1, '\n'));
    if (name == "tab") return node(T::Char, -1, -1, '\t');
    if (name == "at_break") return node(T::AtBreak);
    if (name == "indentation") return node(T::Indent);
    if (name == "utf8_char") {
      int cont = range(128, 191);
      int two = seq(range(194, 223), cont);
      int three = seq(seq(range(224, 239), cont), cont);
      int four = seq(seq(seq(range(240, 244), cont), cont), cont);
      return node(T::Choice, node(T::Choice, two, three), four);
    }
    if (name == "operator_char") {
      int ascii = chars("#'`~@^&*+=<>?/%!|\\-");
      CharSet second{};
      for (int c = 136; c <= 139; ++c) add(second, static_cast<unsigned char>(c));
      for (int c = 168; c <= 171; ++c) add(second, static_cast<unsigned char>(c));
      int multi = seq(seq(node(T::Char, -1, -1, 226), set_node(second)), range(128, 191));
      return node(T::Choice, ascii, multi);
    }
    if (name == "nil") return capture(CConst, constant(Constant{}), node(T::True));
    if (name == "true") {
      Constant c;
      c.kind = Constant::Boolean;
      c.boolean = true;
      return capture(CConst, constant(c), node(T::True));
    }
    if (name == "userdata") return capture(CArg, 0, node(T::True));
    if (name.rfind("number_", 0) == 0 && all_digits(name.substr(7))) {
      Constant c;
      c.kind = Constant::Number;
      c.number = std::stod(name.substr(7));
      return capture(CConst, constant(c), node(T::True));
    }
    if (name.rfind("ascii_", 0) == 0 && all_digits(name.substr(6))) {
      int n = std::stoi(name.substr(6));
      if (n <= 255) return literal(std::string(1, static_cast<char>(n)));
    }
    if (is_function(name) || name == "now" || name == "pack" || name == "unpack" ||
        name == "tostring") {
      throw Unsupported("definition '" + name + "' used as a pattern");
    }
    return predefined(name);
  }

  // Definitions that are functions returning exactly one value.
  static bool is_function(const std::string &name) {
    static const char *kPlain[] = {"Tree",      "foldr",    "action_or_arg",
                                   "action_of", "tonumber", "tochar"};
    for (const char *f : kPlain) {
      if (name == f) return true;
    }
    for (const char *prefix : {"Tree_", "Node_"}) {
      std::size_t n = std::strlen(prefix);
      if (name.size() > n && name.compare(0, n, prefix) == 0 && name_start(name[n]) &&
          std::all_of(name.begin() + static_cast<long>(n), name.end(), name_char)) {
        return true;
      }
    }
    return false;
  }

  bool is_cap(int n, int kind) const {
    if (n < 0) return false;
    const Node &x = p_.nodes[n];
    return x.t == T::Cap && x.kind == kind && p_.nodes[x.a].t == T::True;
  }

  void sequence_items(int n, std::vector<int> &out) const {
    const Node &x = p_.nodes[n];
    if (x.t == T::Seq) {
      sequence_items(x.a, out);
      sequence_items(x.b, out);
    } else if (x.t != T::True) {
      out.push_back(n);
    }
  }

  // The body of `%userdata {} body... {}`, the shape of a typed rule that builds its
  // node from plain captures, or -1.
  int node_body(int n) {
    std::vector<int> items;
    sequence_items(n, items);
    std::size_t k = items.size();
    if (k < 3 || !is_cap(items[0], CArg) || !is_cap(items[1], CPosition) ||
        !is_cap(items[k - 1], CPosition)) {
      return -1;
    }
    int body = node(T::True);
    for (std::size_t i = 2; i + 1 < k; ++i) body = i == 2 ? items[i] : seq(body, items[i]);
    return body;
  }

  int exp() {
    if (++depth_ > 200) throw Unsupported("grammar nested too deeply");
    skip();
    int result = seq_expr();
    while (peek() == '/') {
      ++pos_;
      skip();
      result = node(T::Choice, result, seq_expr());
    }
    --depth_;
    return result;
  }

  bool at_seq_end() {
    if (pos_ >= s_.size()) return true;
    char c = peek();
    if (c == '/' || c == ')' || c == '}') return true;
    if (looking_at(":}") || looking_at("~}") || looking_at("|}")) return true;
    return at_definition();
  }

  int seq_expr() {
    int result = node(T::True);
    bool first = true;
    while (!at_seq_end()) {
      int p = prefix();
      result = first ? p : seq(result, p);
      first = false;
    }
    return result;
  }

  int prefix() {
    if (depth_ > 200) throw Unsupported("grammar nested too deeply");
    if (peek() == '&' || peek() == '!') {
      ++depth_;
      bool and_predicate = peek() == '&';
      ++pos_;
      skip();
      int p = node(and_predicate ? T::And : T::Not, prefix());
      --depth_;
      return p;
    }
    if (peek() == '&') {
      ++pos_;
      skip();
      return node(T::And, prefix());
    }
    if (peek() == '!') {
      ++pos_;
      skip();
      return node(T::Not, prefix());
    }
    return suffix();
  }

  std::string read_number() {
    std::size_t b = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (b == pos_) throw Unsupported("number expected");
    return std::string(s_.substr(b, pos_ - b));
  }

  std::string read_string() {
    char q = peek();
    std::size_t e = s_.find(q, pos_ + 1);
    if (e == std::string_view::npos) throw Unsupported("unclosed string");
    std::string text(s_.substr(pos_ + 1, e - pos_ - 1));
    pos_ = e + 1;
    return text;
  }

  int repeat_exact(int p, long n) {
    int result = node(T::True);
    for (long i = 0; i < n; ++i) result = i == 0 ? p : seq(result, p);
    return result;
  }

  int suffix() {
    int p = primary();
    skip();
    for (;;) {
      char c = peek();
      if (c == '+') {
        ++pos_;
        p = seq(p, node(T::Star, p));
      } else if (c == '*') {
        ++pos_;
        p = node(T::Star, p);
      } else if (c == '?') {
        ++pos_;
        p = node(T::Opt, p);
      } else if (c == '^') {
        ++pos_;
        char sign = peek();
        if (sign == '+' || sign == '-') {
          ++pos_;
        } else {
          sign = 0;
        }
        std::string digits = read_number();
        if (digits.size() > 6) throw Unsupported("repetition too large");
        long n = std::stol(digits);
        if (sign == '-' && n > 0) {
          int q = node(T::Opt, p);
          for (long i = 1; i < n; ++i) q = node(T::Opt, seq(p, q));
          p = q;
        } else if (sign == 0) {
          p = repeat_exact(p, n);
        } else {  // at least n
          int star = node(T::Star, p);
          p = n == 0 ? star : seq(repeat_exact(p, n), star);
        }
      } else if (looking_at("->")) {
        pos_ += 2;
        skip();
        if (peek() == '\'' || peek() == '"') {
          std::string format = read_string();
          if (format.find('%') != std::string::npos) throw Unsupported("string capture with %");
          Constant k;
          k.kind = Constant::String;
          k.text = format;
          p = capture(CString, constant(k), p);
        } else if (peek() >= '0' && peek() <= '9') {
          std::string digits = read_number();
          if (digits.size() > 6) throw Unsupported("capture number too large");
          if (std::stoi(digits) > 30000) throw Unsupported("capture number too large");
          p = capture(CNum, std::stoi(digits), p);
        } else if (looking_at("{}")) {
          pos_ += 2;
          p = capture(CTable, 0, p);
        } else if (name_start(peek())) {
          std::string name = read_name();
          if (is_function(name)) {
            int body = node_body(p);
            if (body >= 0) {
              p = capture(CNode, p_.function_id(name), body);
            } else {
              p = capture(CFunc, p_.function_id(name), p);
            }
          } else if (name.rfind("ascii_", 0) == 0 && all_digits(name.substr(6)) &&
                     std::stoi(name.substr(6)) <= 255 && std::stoi(name.substr(6)) != '%') {
            Constant k;
            k.kind = Constant::String;
            k.text = std::string(1, static_cast<char>(std::stoi(name.substr(6))));
            p = capture(CString, constant(k), p);
          } else {
            throw Unsupported("'-> " + name + "' is not supported");
          }
        } else {
          throw Unsupported("bad '->'");
        }
      } else if (looking_at("=>")) {
        pos_ += 2;
        skip();
        std::string name = read_name();
        if (name == "now") {
          p = capture(CNow, 0, p);
        } else if (name == "pack") {
          p = capture(CPack, 0, p);
        } else {
          throw Unsupported("'=> " + name + "' is not supported");
        }
      } else if (looking_at("~>")) {
        pos_ += 2;
        skip();
        std::string name = read_name();
        if (!is_function(name)) throw Unsupported("'~> " + name + "' is not supported");
        p = capture(CFold, p_.function_id(name), p);
      } else {
        return p;
      }
      skip();
    }
  }

  int class_item() {
    if (peek() == '%' && name_start(peek(1))) {
      ++pos_;
      return defined(read_name());
    }
    unsigned char c = static_cast<unsigned char>(peek());
    if (pos_ >= s_.size()) throw Unsupported("unclosed character class");
    if (peek(1) == '-' && pos_ + 2 < s_.size() && peek(2) != ']') {
      unsigned char hi = static_cast<unsigned char>(peek(2));
      pos_ += 3;
      return range(c, hi);  // an empty range matches nothing, as a set should
    }
    ++pos_;
    return node(T::Char, -1, -1, c);
  }

  // Whether n is the pattern `%nl` stands for.
  bool is_nl(int n) const {
    const Node &x = p_.nodes[n];
    if (x.t != T::Seq) return false;
    const Node &a = p_.nodes[x.a];
    const Node &b = p_.nodes[x.b];
    return a.t == T::Opt && p_.nodes[a.a].t == T::Char && p_.nodes[a.a].v == '\r' &&
           b.t == T::Char && b.v == '\n';
  }

  bool single_char_set(int n, CharSet &out) {
    const Node &x = p_.nodes[n];
    if (x.t == T::Char) {
      add(out, static_cast<unsigned char>(x.v));
      return true;
    }
    if (x.t == T::Set) {
      for (int i = 0; i < 4; ++i) out[i] |= p_.sets[x.v][i];
      return true;
    }
    return false;
  }

  int char_class() {
    ++pos_;  // '['
    bool negate = false;
    if (peek() == '^') {
      negate = true;
      ++pos_;
    }
    std::vector<int> items;
    items.push_back(class_item());
    while (pos_ < s_.size() && peek() != ']') items.push_back(class_item());
    if (peek() != ']') throw Unsupported("unclosed character class");
    ++pos_;
    CharSet merged{};
    bool all_sets = true, has_nl = false;
    for (int item : items) {
      if (is_nl(item)) {
        has_nl = true;
      } else {
        all_sets = single_char_set(item, merged) && all_sets;
      }
    }
    if (all_sets && !has_nl) {
      if (negate) {
        for (auto &w : merged) w = ~w;
      }
      return set_node(merged);
    }
    if (all_sets && negate) {
      // [^...%nl]: any byte outside the set and not a line end, or a "\r" that
      // is not followed by "\n" (the line end is "\r"? "\n"). As a set plus that
      // one case, loops over it can take runs of the set at once.
      bool cr_excluded = has(merged, '\r');
      add(merged, '\r');
      add(merged, '\n');
      for (auto &w : merged) w = ~w;
      int set = set_node(merged);
      if (cr_excluded) return set;
      int lone_cr = seq(node(T::Char, -1, -1, '\r'), node(T::Not, node(T::Char, -1, -1, '\n')));
      return node(T::Choice, set, lone_cr);
    }
    int p;
    p = items[0];
    for (std::size_t i = 1; i < items.size(); ++i) p = node(T::Choice, p, items[i]);
    if (negate) return seq(node(T::Not, p), node(T::Any));
    return p;
  }

  void expect(const char *lit) {
    if (!looking_at(lit)) throw Unsupported(std::string("'") + lit + "' expected");
    pos_ += std::strlen(lit);
  }

  int primary() {
    char c = peek();
    if (c == '(') {
      ++pos_;
      int e = exp();
      expect(")");
      return e;
    }
    if (c == '\'' || c == '"') return literal(read_string());
    if (c == '[') return char_class();
    if (c == '%') {
      ++pos_;
      if (!name_start(peek())) throw Unsupported("name expected after %");
      return defined(read_name());
    }
    if (looking_at("{:")) {
      pos_ += 2;
      int name = 0;
      std::size_t save = pos_;
      if (name_start(peek())) {
        std::string n = read_name();
        if (peek() == ':') {
          ++pos_;
          name = p_.field_id(n) + 1;
        } else {
          pos_ = save;
        }
      }
      int e = exp();
      expect(":}");
      return capture(CGroup, name, e);
    }
    if (c == '=') {
      ++pos_;
      if (!name_start(peek())) throw Unsupported("name expected after =");
      return node(T::BackRef, -1, -1, p_.field_id(read_name()) + 1);
    }
    if (looking_at("{}")) {
      pos_ += 2;
      return capture(CPosition, 0, node(T::True));
    }
    if (looking_at("{~")) {
      pos_ += 2;
      int e = exp();
      expect("~}");
      return capture(CSubst, 0, e);
    }
    if (looking_at("{|")) {
      pos_ += 2;
      int e = exp();
      expect("|}");
      return capture(CTable, 0, e);
    }
    if (c == '{') {
      ++pos_;
      int e = exp();
      expect("}");
      return capture(CSimple, 0, e);
    }
    if (c == '.') {
      ++pos_;
      return node(T::Any);
    }
    if (c == '<') {
      ++pos_;
      std::string name = read_name();
      expect(">");
      return rule_ref(name);
    }
    if (name_start(c)) return rule_ref(read_name());
    throw Unsupported("unexpected text in grammar");
  }

  int rule_ref(const std::string &name) {
    if (!grammar_) throw Unsupported("rule used outside a grammar");
    return node(T::Rule, -1, -1, rule_index(name));
  }
};

// ---------------------------------------------------------------------------
// Checks the other matcher makes when compiling: loops over patterns that may
// match nothing, and left recursion. Such grammars go to it for its error.

class Checker {
 public:
  explicit Checker(const Program &p) : p_(p), nullable_(p.rule_names.size(), false) {
    bool changed = true;
    while (changed) {
      changed = false;
      for (std::size_t r = 0; r < p.rule_body.size(); ++r) {
        if (!nullable_[r] && nullable(p.rule_body[r])) {
          nullable_[r] = true;
          changed = true;
        }
      }
    }
  }

  bool nullable(int n) const {
    const Node &x = p_.nodes[n];
    switch (x.t) {
      case T::True:
      case T::Star:
      case T::Opt:
      case T::And:
      case T::Not:
      case T::AtBreak:
      case T::Indent:
      case T::BackRef:
        return true;
      case T::False:
      case T::Any:
      case T::Char:
      case T::Set:
      case T::Lit:
        return false;
      case T::Seq:
        return nullable(x.a) && nullable(x.b);
      case T::Choice:
        return nullable(x.a) || nullable(x.b);
      case T::Rule:
        return nullable_[x.v];
      case T::Cap:
        return nullable(x.a);
    }
    return true;
  }

  void check_loops() const {
    for (std::size_t n = 0; n < p_.nodes.size(); ++n) {
      if (p_.nodes[n].t == T::Star && nullable(p_.nodes[n].a)) {
        throw Unsupported("loop body may accept empty string");
      }
    }
  }

  void check_left_recursion() {
    color_.assign(p_.rule_names.size(), 0);
    for (std::size_t r = 0; r < p_.rule_names.size(); ++r) visit_rule(static_cast<int>(r));
  }

 private:
  const Program &p_;
  std::vector<bool> nullable_;
  std::vector<int> color_;
  int depth_ = 0;

  void visit_rule(int r) {
    if (color_[r] == 2) return;
    if (color_[r] == 1) throw Unsupported("rule '" + p_.rule_names[r] + "' may be left recursive");
    if (++depth_ > 1000) throw Unsupported("grammar too deep to check");
    color_[r] = 1;
    walk(p_.rule_body[r]);
    color_[r] = 2;
    --depth_;
  }

  // Rules reachable from n before anything is consumed.
  // Frames of walk and visit_rule together: bounded so no grammar exhausts the C
  // stack here (a grammar past it stays with the other matcher).
  int frames_ = 0;
  struct Frame {
    explicit Frame(int &n) : n_(n) {
      if (++n_ > 20000) throw Unsupported("grammar too deep to check");
    }
    ~Frame() { --n_; }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    int &n_;
  };

  void walk(int n) {
    Frame frame(frames_);
    const Node &x = p_.nodes[n];
    switch (x.t) {
      case T::Seq:
        walk(x.a);
        if (nullable(x.a)) walk(x.b);
        break;
      case T::Choice:
        walk(x.a);
        walk(x.b);
        break;
      case T::Star:
      case T::Opt:
      case T::And:
      case T::Not:
      case T::Cap:
        walk(x.a);
        break;
      case T::Rule:
        visit_rule(x.v);
        break;
      default:
        break;
    }
  }
};

// ---------------------------------------------------------------------------
// Code generation.

// What the next byte must be for a pattern to succeed: `set` holds the bytes a match
// that consumes something may start with; when `empty`, it may also succeed consuming
// nothing, but then only if the next byte is not in `excl` (predicates).
struct First {
  CharSet set{};
  bool empty = true;
  CharSet excl{};
};

class Generator {
 public:
  explicit Generator(Program &p)
      : p_(p), checker_(p), rule_first_(p.rule_names.size()), rule_state_(p.rule_names.size(), 0) {}

  void generate(int start) {
    gen(start);
    emit(OEnd);
    int fail = emit(OFail);  // where tests that fail the match at once go
    rule_addr_.assign(p_.rule_names.size(), -1);
    for (std::size_t r = 0; r < p_.rule_names.size(); ++r) {
      rule_addr_[r] = here();
      gen(p_.rule_body[r]);
      emit(ORet);
    }
    for (int at : fails_) p_.code[at].arg = fail;
    for (auto [at, rule] : calls_) p_.code[at].arg = rule_addr_[rule];
    shorten();
    // A call right before a return (or a jump to one) is a jump: deep nesting
    // then needs less stack.
    for (auto [at, rule] : calls_) {
      if (p_.code[at + 1].op == ORet) p_.code[at].op = OJmp;
    }
    // Switches that lead to such a jump (a rule that is the only alternative
    // for a byte, called last) lead where it does.
    for (std::int32_t &t : p_.switch_targets) {
      for (int hops = 0; hops < 16 && p_.code[t].op == OJmp; ++hops) t = p_.code[t].arg;
    }
    // A test of the byte 0 is a set test, so that a test of one byte never
    // needs to look for the subject's end (see unchecked()).
    for (Instr &in : p_.code) {
      if (in.op == OChar && in.arg == 0) {
        CharSet zero{};
        add(zero, 0);
        in.op = OSet;
        in.arg = p_.set_id(zero);
      }
    }
    unchecked();
    fuse();
    for (Instr &in : p_.code) {
      if (in.op != OPartialCommit) continue;
      if (p_.code[in.arg].op == OTestChoice) in.op = OPartialCommitTestChoice;
      if (p_.code[in.arg].op == OTestChoiceU) in.op = OPartialCommitTestChoiceU;
    }
    for (Instr &in : p_.code) {
      if (in.op == OTestChoiceU && p_.code[in.arg].op == OTestChoiceU) in.op = OTestChoiceUChain;
    }
    p_.members.assign(p_.sets.size() * 256, 0);
    for (std::size_t k = 0; k < p_.sets.size(); ++k) {
      for (int c = 0; c < 256; ++c) {
        p_.members[k * 256 + c] = has(p_.sets[k], static_cast<unsigned char>(c)) ? 1 : 0;
      }
    }
  }

  // Pairs of instructions as one step. The second instruction stays where it
  // is (jumps may lead to it); the pair's step goes on after it.
  void fuse() {
    auto &code = p_.code;
    for (std::size_t i = 0; i + 1 < code.size(); ++i) {
      Instr &in = code[i];
      const Instr &next = code[i + 1];
      if (in.op == OOpenCap && next.op == OOpenCap && next.arg2 >= 0 && next.arg2 < 0x8000) {
        in.op = OOpenOpen;
        in.arg = static_cast<std::int32_t>(next.kind) | (next.arg2 << 16);
        // And straight on to a back reference or call after them.
        if (i + 2 < code.size() && code[i + 2].op == OBackRef) in.op = OOpenOpenBackRef;
        if (i + 2 < code.size() && code[i + 2].op == OCall) in.op = OOpenOpenCall;
      } else if (in.op == OOpenCap && next.op == OCall) {
        in.op = OOpenCall;
        in.arg = next.arg;
      } else if (in.op == OCloseCap && next.op == ORet) {
        in.op = OCloseRet;
      } else if (in.op == OCloseCap && next.op == OCommitRet) {
        in.op = OCloseCommitRet;
      } else if (in.op == OCloseCap && next.op == OCommit) {
        in.op = OCloseCommit;
        in.arg = next.arg;
      } else if (Op both = pair(in.op, next.op); both != in.op) {
        in.op = both;  // operands stay: the second one's are read where they are
      }
    }
    // A choice before a call, or before an open and call made one step above.
    for (std::size_t i = 0; i + 1 < code.size(); ++i) {
      if (code[i].op != OChoice) continue;
      if (code[i + 1].op == OCall) code[i].op = OChoiceCall;
      if (code[i + 1].op == OOpenCall) code[i].op = OChoiceOpenCall;
    }
  }

  // The op that does `first` and goes straight on to `second`, or `first`.
  static Op pair(Op first, Op second) {
    switch (first) {
      case OSpanU:
        if (second == OSetOrU) return OSpanSetOr;
        if (second == OTestChoiceU) return OSpanTestChoice;
        if (second == OSwitch) return OSpanSwitch;
        if (second == OChar) return OSpanChar;
        break;
      case OCloseCap:
        if (second == OTestChoiceU) return OCloseTestChoice;
        if (second == OCloseCap) return OCloseClose;
        break;
      case OChar:
        if (second == OTestChoiceU) return OCharTestChoice;
        break;
      case OOpenCap:
        if (second == OChar) return OOpenChar;
        if (second == OSetOrU) return OOpenSetOr;
        if (second == OSpanU) return OOpenSpan;
        if (second == OIndentGroup) return OOpenIndent;
        break;
      case OSetOrU:
        if (second == OChar) return OSetOrChar;
        break;
      case OIndentGroup:
        if (second == OSwitch) return OIndentSwitch;
        break;
      case OCloseOne:
        if (second == OCommit) return OCloseOneCommit;
        if (second == OCommitCommit) return OCloseOneCommitCommit;
        if (second == OCloseOne) return OCloseOneCloseOne;
        break;
      case OLitOr:
        if (second == OTestChoiceU) return OLitOrTestChoice;
        break;
      default:
        break;
    }
    return first;
  }

  // The machine reads the byte at the subject's end, which is 0: a test of a set
  // without 0 fails there by itself, so it is made without a test for the end.
  void unchecked() {
    for (Instr &in : p_.code) {
      auto lacks_zero = [&](int set) { return !has(p_.sets[set], 0); };
      switch (in.op) {
        case OSet:
          if (lacks_zero(in.arg)) in.op = OSetU;
          break;
        case OSpan:
          if (lacks_zero(in.arg)) in.op = OSpanU;
          break;
        case OTestSet:
          if (lacks_zero(in.arg2)) in.op = OTestSetU;
          break;
        case OSetOr:
          if (lacks_zero(in.arg2)) in.op = OSetOrU;
          break;
        case OTestChoice:
          if (lacks_zero(in.arg2)) in.op = OTestChoiceU;
          break;
        default:
          break;
      }
    }
  }

  // A jump to a jump goes straight to where the last one leads; a byte test
  // followed by a choice is one step, and so are a commit and the return it
  // jumps to, or a jump to a return.
  void shorten() {
    auto &code = p_.code;
    auto final_target = [&](std::int32_t t) {
      for (int hops = 0; hops < 16 && code[t].op == OJmp; ++hops) t = code[t].arg;
      return t;
    };
    for (Instr &in : code) {
      switch (in.op) {
        case OChoice:
        case OCommit:
        case OPartialCommit:
        case OBackCommit:
        case OJmp:
        case OTestSet:
        case OTestLit:
        case OSetOr:
        case OLitOr:
          in.arg = final_target(in.arg);
          break;
        default:
          break;
      }
    }
    for (std::size_t i = 0; i < code.size(); ++i) {
      Instr &in = code[i];
      if (in.op == OTestSet && i + 1 < code.size() && code[i + 1].op == OChoice) {
        in.op = OTestChoice;
      } else if (in.op == OCommit && code[in.arg].op == ORet) {
        in.op = OCommitRet;
      } else if (in.op == OJmp && code[in.arg].op == ORet) {
        in.op = ORet;
      }
    }
    // An alternative that ends where its choice's own alternative ends, or a
    // loop's body: the commits one after the other are one step.
    for (Instr &in : code) {
      if (in.op != OCommit) continue;
      const Instr &next = code[in.arg];
      if (next.op == OCommit) {
        in.op = OCommitCommit;
        in.arg = next.arg;
      } else if (next.op == OPartialCommit) {
        in.op = OCommitPartial;
        in.arg = next.arg;
      }
    }
  }

 private:
  Program &p_;
  std::vector<int> rule_addr_;
  std::vector<std::pair<int, int>> calls_;
  std::vector<int> fails_;  // tests whose jump fails the match
  Checker checker_;
  std::vector<First> rule_first_;
  std::vector<int> rule_state_;  // 0 unknown, 1 being computed, 2 known

  int here() const { return static_cast<int>(p_.code.size()); }
  int emit(Op op, int arg = 0, std::uint16_t kind = 0, int arg2 = 0) {
    p_.code.push_back(Instr{op, kind, arg, arg2});
    return here() - 1;
  }
  void patch(int at) { p_.code[at].arg = here(); }

  static void unite(CharSet &a, const CharSet &b) {
    for (int i = 0; i < 4; ++i) a[i] |= b[i];
  }
  static CharSet minus(CharSet a, const CharSet &b) {
    for (int i = 0; i < 4; ++i) a[i] &= ~b[i];
    return a;
  }
  static CharSet all_bytes() {
    CharSet s;
    for (auto &w : s) w = ~std::uint64_t{0};
    return s;
  }

  // Bytes with which n surely succeeds when it comes next.
  CharSet sure(int n, int depth = 0) {
    const Node &x = p_.nodes[n];
    CharSet none{};
    if (depth > 20) return none;
    switch (x.t) {
      case T::Char:
        add(none, static_cast<unsigned char>(x.v));
        return none;
      case T::Set:
        return p_.sets[x.v];
      case T::Any:
        return all_bytes();
      case T::Choice: {
        CharSet a = sure(x.a, depth + 1);
        unite(a, sure(x.b, depth + 1));
        return a;
      }
      case T::Cap:
        return sure(x.a, depth + 1);
      case T::Rule:
        return sure(p_.rule_body[x.v], depth + 1);
      case T::Seq: {
        // An optional piece that cannot start with the byte, then a sure one.
        const Node &a = p_.nodes[x.a];
        if (a.t == T::Opt || a.t == T::Star) {
          First fa = first(a.a);
          return minus(sure(x.b, depth + 1), fa.set);
        }
        if (p_.nodes[x.b].t == T::True) return sure(x.a, depth + 1);
        return none;
      }
      default:
        return none;
    }
  }

  int first_depth_ = 0;

  First first(int n) {
    if (first_depth_ > 20000) {  // too deep to follow: assume anything
      First any;
      any.set = all_bytes();
      return any;
    }
    struct Depth {
      int &d;
      explicit Depth(int &x) : d(++x) {}
      ~Depth() { --d; }
    } depth(first_depth_);
    const Node &x = p_.nodes[n];
    First f;
    switch (x.t) {
      case T::Char:
        add(f.set, static_cast<unsigned char>(x.v));
        f.empty = false;
        return f;
      case T::Set:
        f.set = p_.sets[x.v];
        f.empty = false;
        return f;
      case T::Lit:
        add(f.set, static_cast<unsigned char>(p_.literals[x.v][0]));
        f.empty = false;
        return f;
      case T::Any:
        f.set = all_bytes();
        f.empty = false;
        return f;
      case T::False:
        f.empty = false;
        return f;
      case T::Seq: {
        First fa = first(x.a);
        if (!fa.empty) return fa;
        First fb = first(x.b);
        First r;
        r.set = fa.set;
        unite(r.set, minus(fb.set, fa.excl));
        r.empty = fb.empty;
        r.excl = fa.excl;
        unite(r.excl, fb.excl);
        return r;
      }
      case T::Choice: {
        First fa = first(x.a), fb = first(x.b);
        First r;
        r.set = fa.set;
        unite(r.set, fb.set);
        r.empty = fa.empty || fb.empty;
        if (fa.empty && fb.empty) {
          for (int i = 0; i < 4; ++i) r.excl[i] = fa.excl[i] & fb.excl[i];
        } else if (fa.empty) {
          r.excl = fa.excl;
        } else if (fb.empty) {
          r.excl = fb.excl;
        }
        return r;
      }
      case T::Star:
      case T::Opt: {
        First fa = first(x.a);
        f.set = fa.set;
        return f;
      }
      case T::And: {
        First fa = first(x.a);
        if (!fa.empty) {
          for (int i = 0; i < 4; ++i) f.excl[i] = ~fa.set[i];
        }
        return f;
      }
      case T::Not:
        f.excl = sure(x.a);
        return f;
      case T::BackRef:
        f.set = all_bytes();
        return f;
      case T::Cap:
        return first(x.a);
      case T::Rule: {
        int r = x.v;
        if (rule_state_[r] == 1) {  // still being computed: assume anything
          f.set = all_bytes();
          return f;
        }
        if (rule_state_[r] == 0) {
          rule_state_[r] = 1;
          rule_first_[r] = first(p_.rule_body[r]);
          rule_state_[r] = 2;
        }
        return rule_first_[r];
      }
      default:  // True, AtBreak, Indent: consume nothing
        return f;
    }
  }

  // A test of the next byte that jumps (to be patched) when n cannot match; -1 when
  // n may match nothing.
  int test_for(int n) {
    First f = first(n);
    if (f.empty) return -1;
    return emit(OTestSet, 0, 0, p_.set_id(f.set));
  }

  // Small rules outside any cycle of calls are generated in place of a call: a
  // rule is no boundary for captures or matching. Sizes count AST nodes, with
  // the rules generated in place included.
  static constexpr int kInlineLimit = 48;
  std::vector<int> inline_state_;  // 0 unknown, 1 being measured, 2 in place, 3 called
  std::vector<bool> on_cycle_;

  bool inlined(int r) {
    if (inline_state_.empty()) {
      inline_state_.assign(p_.rule_names.size(), 0);
      on_cycle_.assign(p_.rule_names.size(), false);
    }
    if (inline_state_[r] == 1) {  // reached again while measuring: a cycle
      on_cycle_[r] = true;
      return false;
    }
    if (inline_state_[r] == 0) {
      inline_state_[r] = 1;
      int size = measure(p_.rule_body[r], 0);
      inline_state_[r] = (size >= 0 && size <= kInlineLimit && !on_cycle_[r]) ? 2 : 3;
    }
    return inline_state_[r] == 2;
  }

  // Size of n as generated (-1 once past the limit).
  int measure(int n, int size) {
    const Node &x = p_.nodes[n];
    if (size > kInlineLimit) return -1;
    if (x.t == T::Rule) {
      if (!inlined(x.v)) return size + 1;
      return measure(p_.rule_body[x.v], size);
    }
    ++size;
    bool unary = x.t == T::Star || x.t == T::Opt || x.t == T::And || x.t == T::Not || x.t == T::Cap;
    if (x.a >= 0 && (unary || x.t == T::Seq || x.t == T::Choice)) {
      size = measure(x.a, size);
      if (size < 0) return -1;
    }
    if (x.b >= 0 && (x.t == T::Seq || x.t == T::Choice)) {
      size = measure(x.b, size);
      if (size < 0) return -1;
    }
    return size > kInlineLimit ? -1 : size;
  }

  // The alternatives of a chain of ordered choices, in order.
  void flatten_choice(int n, std::vector<int> &out) {
    const Node &x = p_.nodes[n];
    if (x.t != T::Choice || out.size() > 64) {
      out.push_back(n);
      return;
    }
    flatten_choice(x.a, out);
    flatten_choice(x.b, out);
  }

  // Whether n matches exactly one literal text (what lead gives for it).
  bool exact_literal(int n, int depth) const {
    const Node &x = p_.nodes[n];
    if (depth > 20) return false;
    switch (x.t) {
      case T::Char:
      case T::Lit:
        return true;
      case T::Cap:
        return exact_literal(x.a, depth + 1);
      case T::Seq:
        return exact_literal(x.a, depth + 1) && exact_literal(x.b, depth + 1);
      default:
        return false;
    }
  }

  // The literal text every match of n starts with ("" when none is known).
  std::string lead(int n, int depth) const {
    const Node &x = p_.nodes[n];
    if (depth > 20) return {};
    switch (x.t) {
      case T::Char:
        return std::string(1, static_cast<char>(x.v));
      case T::Lit:
        return p_.literals[x.v];
      case T::Cap:
        return lead(x.a, depth + 1);
      case T::Rule:
        return lead(p_.rule_body[x.v], depth + 1);
      case T::Seq: {
        std::string a = lead(x.a, depth + 1);
        if (exact_literal(x.a, depth + 1)) a += lead(x.b, depth + 1);
        return a;
      }
      default:
        return {};
    }
  }

  // For a byte, a set of bytes or a text: an instruction that takes it and jumps
  // to `then`, or else goes on to the next one; -1 for any other pattern.
  int plain_text_or(int n, int then) {
    const Node x = p_.nodes[n];
    if (x.t == T::Lit) return emit(OLitOr, then, 0, x.v);
    if (x.t == T::Set || x.t == T::Char) return emit(OSetOr, then, 0, set_of(x));
    return -1;
  }

  // The set index of a Set or Char node.
  int set_of(const Node &x) {
    if (x.t == T::Set) return x.v;
    CharSet set{};
    add(set, static_cast<unsigned char>(x.v));
    return p_.set_id(set);
  }

  void gen(int n) {
    const Node x = p_.nodes[n];
    switch (x.t) {
      case T::True:
        break;
      case T::False:
        emit(OFail);
        break;
      case T::Any:
        emit(OAny);
        break;
      case T::Char:
        emit(OChar, x.v);
        break;
      case T::Set:
        emit(OSet, x.v);
        break;
      case T::Lit:
        emit(OLit, x.v);
        break;
      case T::AtBreak:
        emit(OAtBreak);
        break;
      case T::Indent:
        emit(OIndent);
        break;
      case T::BackRef:
        emit(OBackRef, x.v);
        break;
      case T::Seq:
        gen(x.a);
        gen(x.b);
        break;
      case T::Choice: {
        // Alternatives in order, each after a test of the next byte; with many of
        // them, a table by the next byte jumps to the first one that can match.
        std::vector<int> alts;
        flatten_choice(n, alts);
        std::vector<First> firsts;
        firsts.reserve(alts.size());
        for (int alt : alts) firsts.push_back(first(alt));
        int table = -1;  // the switch instruction
        if (alts.size() >= 3) table = emit(OSwitch);
        std::vector<int> labels, commits;
        std::vector<std::pair<int, std::size_t>> lit_tests;  // text tests, their alternative
        for (std::size_t k = 0; k < alts.size(); ++k) {
          if (k + 1 == alts.size()) {
            labels.push_back(here());
            gen(alts[k]);
            break;
          }
          if (int taken = plain_text_or(alts[k], 0); taken >= 0) {
            // An alternative that only takes a byte or a text cannot fail once it
            // has begun: no choice to push, one test that goes to the end.
            labels.push_back(taken);
            commits.push_back(taken);
            continue;
          }
          if (!firsts[k].empty) {
            int test = emit(OTestSet, 0, 0, p_.set_id(firsts[k].set));
            labels.push_back(here());  // a jump from the table has made the test
            // Alternatives that share their first byte (escapes all starting
            // with a backslash) are told apart by the literal they start with
            // before anything is pushed or captured.
            std::string start = lead(alts[k], 0);
            int test_lit = -1;
            if (start.size() >= 2) {
              test_lit = emit(OTestLit, 0, 0, Program::intern(p_.literals, start));
            }
            int choice = emit(OChoice);
            gen(alts[k]);
            commits.push_back(emit(OCommit));
            patch(choice);
            patch(test);
            if (test_lit >= 0) {
              patch(test_lit);
              lit_tests.emplace_back(test_lit, k);
            }
          } else {
            labels.push_back(here());
            int choice = emit(OChoice);
            gen(alts[k]);
            commits.push_back(emit(OCommit));
            patch(choice);
          }
        }
        // A text test that fails knows the next byte is a first byte of its
        // alternative: when it is one of the next alternative's too, it goes
        // past that one's byte test.
        for (auto [at, k] : lit_tests) {
          bool within = true;
          if (k + 2 < alts.size() && !firsts[k + 1].empty) {
            for (int w = 0; w < 4; ++w)
              within = within && (firsts[k].set[w] & ~firsts[k + 1].set[w]) == 0;
          }
          if (within) p_.code[at].arg = labels[k + 1];
        }
        if (table < 0) {
          for (int c : commits) patch(c);
          break;
        }
        // An alternative that is a rule and the only one that can match the next
        // byte needs no choice: the table jumps to a plain call of it.
        int done = emit(OJmp);
        std::vector<int> direct(alts.size(), -1), jumps{done};
        for (std::size_t k = 0; k + 1 < alts.size(); ++k) {
          if (p_.nodes[alts[k]].t == T::Rule && !inlined(p_.nodes[alts[k]].v)) {
            direct[k] = here();
            gen(alts[k]);
            jumps.push_back(emit(OJmp));
          }
        }
        for (int c : commits) patch(c);
        for (int j : jumps) patch(j);
        auto possible = [&](std::size_t k, int c) {
          return firsts[k].empty || (c < 256 && has(firsts[k].set, static_cast<unsigned char>(c)));
        };
        std::vector<std::int32_t> targets;
        p_.code[table].arg = static_cast<std::int32_t>(p_.switch_places.size());
        p_.code[table].arg2 = static_cast<std::int32_t>(p_.switch_targets.size());
        for (int c = 0; c <= 256; ++c) {
          int target = labels.back();
          for (std::size_t k = 0; k < alts.size(); ++k) {
            if (!possible(k, c)) continue;
            bool alone = true;
            for (std::size_t j = k + 1; j < alts.size() && alone; ++j) alone = !possible(j, c);
            target = alone && direct[k] >= 0 ? direct[k] : labels[k];
            break;
          }
          auto at = std::find(targets.begin(), targets.end(), target);
          if (at == targets.end()) {
            if (targets.size() == 256) throw Unsupported("choice with too many targets");
            at = targets.insert(targets.end(), target);
          }
          p_.switch_places.push_back(static_cast<std::uint8_t>(at - targets.begin()));
        }
        p_.switch_targets.insert(p_.switch_targets.end(), targets.begin(), targets.end());
        break;
      }
      case T::Star: {
        const Node &inner = p_.nodes[x.a];
        if (inner.t == T::Set || inner.t == T::Char) {
          emit(OSpan, set_of(inner));
          break;
        }
        // (S / X)* with S a set of bytes is S* (X S*)*: runs of S take one
        // instruction instead of a choice each. S is every single-byte
        // alternative at the head of the choice (one set: each takes one byte).
        int looped = x.a;
        for (int hops = 0; hops < 8 && p_.nodes[looped].t == T::Rule; ++hops) {
          looped = p_.rule_body[p_.nodes[looped].v];
        }
        if (p_.nodes[looped].t == T::Choice) {
          std::vector<int> alts;
          flatten_choice(looped, alts);
          CharSet head{};
          std::size_t k = 0;
          while (k + 1 < alts.size() &&
                 (p_.nodes[alts[k]].t == T::Set || p_.nodes[alts[k]].t == T::Char)) {
            const Node &a = p_.nodes[alts[k]];
            if (a.t == T::Char) {
              add(head, static_cast<unsigned char>(a.v));
            } else {
              unite(head, p_.sets[a.v]);
            }
            ++k;
          }
          if (k > 0) {
            int set = p_.set_id(head);
            int rest = alts.back();
            for (std::size_t j = alts.size() - 1; j-- > k;) {
              p_.nodes.push_back(Node{T::Choice, alts[j], rest});
              rest = static_cast<int>(p_.nodes.size() - 1);
            }
            emit(OSpan, set);
            int test = test_for(rest);
            int choice = emit(OChoice);
            int body = here();
            gen(rest);
            emit(OSpan, set);
            emit(OPartialCommit, body);
            patch(choice);
            if (test >= 0) patch(test);
            break;
          }
        }
        int test = test_for(x.a);
        int choice = emit(OChoice);
        int body = here();
        gen(x.a);
        emit(OPartialCommit, body);
        patch(choice);
        if (test >= 0) patch(test);
        break;
      }
      case T::Opt: {
        if (plain_text_or(x.a, here() + 1) >= 0) break;
        int test = test_for(x.a);
        int choice = emit(OChoice);
        gen(x.a);
        int commit = emit(OCommit);
        patch(choice);
        patch(commit);
        if (test >= 0) patch(test);
        break;
      }
      case T::And: {
        // A byte, a set of bytes or a text ahead is one test that fails at once.
        const Node &ahead = p_.nodes[x.a];
        if (ahead.t == T::Set || ahead.t == T::Char) {
          fails_.push_back(emit(OTestSet, 0, 0, set_of(ahead)));
          break;
        }
        if (ahead.t == T::Lit) {
          fails_.push_back(emit(OTestLit, 0, 0, ahead.v));
          break;
        }
        int choice = emit(OChoice);
        gen(x.a);
        int back = emit(OBackCommit);
        patch(choice);
        emit(OFail);
        patch(back);
        break;
      }
      case T::Not: {
        // Not a byte, a set of bytes or a text: taking it fails at once.
        if (int taken = plain_text_or(x.a, 0); taken >= 0) {
          fails_.push_back(taken);
          break;
        }
        int test = test_for(x.a);
        int choice = emit(OChoice);
        gen(x.a);
        emit(OFailTwice);
        patch(choice);
        if (test >= 0) patch(test);
        break;
      }
      case T::Rule:
        if (inlined(x.v)) {
          gen(p_.rule_body[x.v]);  // a rule is no boundary for captures or matching
        } else {
          calls_.emplace_back(emit(OCall), x.v);
        }
        break;
      case T::Cap:
        if (x.kind == CPosition || x.kind == CConst || x.kind == CArg) {
          emit(OFullCap, x.kind, static_cast<std::uint16_t>(x.kind), x.v);
        } else if (x.kind == CGroup && x.v != 0 && p_.nodes[x.a].t == T::Indent) {
          // {:name: indentation :} binds the indentation for back references:
          // the group and the capture inside it are one record.
          emit(OIndentGroup, CIndentGroup, CIndentGroup, x.v);
        } else {
          emit(OOpenCap, x.kind, static_cast<std::uint16_t>(x.kind), x.v);
          gen(x.a);
          emit(x.kind == CFold || x.kind == CNow ? OCloseOne : OCloseCap);
        }
        break;
    }
  }
};

std::vector<std::int32_t> &recycled() {
  thread_local std::vector<std::int32_t> kept;
  return kept;
}

std::vector<std::int32_t> take_recycled() {
  return std::move(recycled());
}

// ---------------------------------------------------------------------------
// The machine.

// A capture record: twelve bytes, since a large source makes about two of them for
// each of its bytes. `x` is, while the capture is open, the capture around it; for
// a closed leaf its length + 1; for a capture with captures inside, its close
// record; for a close record, its open one. `open` stays set on a capture that has
// captures inside it (it then has a close record) and is clear on leaves and close
// records.
struct Cap {
  std::uint32_t pos;
  std::uint32_t x;
  std::uint8_t kind;
  std::uint8_t open;
  std::int16_t idx;
};
static_assert(sizeof(Cap) == 12, "records are packed");
static_assert(offsetof(Cap, idx) == offsetof(Cap, kind) + 2, "kind, state and index are one word");

// A backtrack entry: where to go on failure, with the subject position and the
// capture top to go back to. A call's return entry has s = kReturn; the entry at
// the bottom of every stack (s = kBottom) ends the match as failed, so popping
// needs no test for an empty stack.
struct Entry {
  std::int32_t pc;
  std::int32_t s;
  std::uint32_t captop;
  std::uint32_t opentop;  // the innermost capture then open
};
constexpr std::uint32_t kNoOpen = ~std::uint32_t{0};
constexpr std::int32_t kReturn = -1;
constexpr std::int32_t kBottom = -2;

// Growable storage of plain entries that are never read before being written, so
// growing it initialises nothing.
template <class Item>
class Store {
 public:
  Item &operator[](std::size_t i) { return items_[i]; }
  Item *data() { return items_.get(); }
  const Item &operator[](std::size_t i) const { return items_[i]; }
  std::size_t size() const { return size_; }
  void release() {
    items_.reset();
    size_ = 0;
  }
  void grow(std::size_t wanted) {
    if (wanted <= size_) return;
    std::size_t n = std::max(wanted, size_ * 2);
    std::unique_ptr<Item[]> fresh(new Item[n]);
    if (size_) std::memcpy(fresh.get(), items_.get(), size_ * sizeof(Item));
    items_ = std::move(fresh);
    size_ = n;
  }

 private:
  std::unique_ptr<Item[]> items_;
  std::size_t size_ = 0;
};

// Kept out of the machine's code, so that what they use takes no registers there.
#if defined(__GNUC__)
#define PEG_NOINLINE __attribute__((noinline, cold))
#else
#define PEG_NOINLINE
#endif

// Bytes after which a break is: ";,. \r\n\t({[".
inline bool is_break_byte(unsigned char c) {
  switch (c) {
    case ';':
    case ',':
    case '.':
    case ' ':
    case '\r':
    case '\n':
    case '\t':
    case '(':
    case '{':
    case '[':
      return true;
    default:
      return false;
  }
}

// Whether the `left` bytes at `at` begin with lit (literals are short: compared in
// place, no call).
inline bool starts_with(const unsigned char *at, std::size_t left, std::string_view lit) {
  std::size_t n = lit.size();
  if (left < n) return false;
  const char *l = lit.data();
  for (std::size_t k = 0; k < n; ++k) {
    if (at[k] != static_cast<unsigned char>(l[k])) return false;
  }
  return true;
}

// Dispatch: with GCC and Clang each instruction holds the address of its code, and
// each instruction's code jumps straight to the next one's (an indirect jump per
// site, which predicts far better than one shared switch); elsewhere a plain switch
// in a loop.
#if defined(__GNUC__)
#define PEG_THREADED 1
#define PEG_CASE(op) \
  case op:           \
    L_##op:
#define PEG_NEXT() goto * ip->go  // NOLINT(bugprone-macro-parentheses): a statement
#define PEG_GOTO(op) goto L_##op
#else
#define PEG_THREADED 0
#define PEG_CASE(op) case op:
#define PEG_NEXT() continue
#define PEG_GOTO(op) continue
#endif

class Matcher {
 public:
  Matcher(const Program &p, std::string_view subject, const EventPlace *place)
      : p_(p), subj_(subject), place_(place) {}

  MatchResult run() {
    // Only storage of a size that ordinary files need is kept for the next match:
    // what a large source needed would otherwise stay allocated for the whole run.
    struct Trim {
      ~Trim() {
        Scratch &k = scratch();
        if (k.caps.size() > (std::size_t{1} << 17)) k.caps.release();
        if (k.events.size() > (std::size_t{1} << 18)) k.events.release();
        if (k.frames.size() > (std::size_t{1} << 12)) k.frames.release();
      }
    } trim;
    MatchResult result;
    try {
      if (!execute()) {
        result.status = Status::Failed;
        return result;
      }
      result.end = end_;
      convert(result);
      result.status = Status::Matched;
    } catch (const TooDeepError &) {
      result.status = Status::TooDeep;
      result.message =
          "backtrack stack overflow (current limit is " + std::to_string(kMaxStack) + ")";
      result.events.clear();
    } catch (const Unsupported &e) {
      result.status = Status::Unsupported;
      result.message = e.what();
      result.events.clear();
    }
    return result;
  }

 private:
  struct TooDeepError {};

  const Program &p_;
  std::string_view subj_;
  const EventPlace *place_;  // where the events go, or null for the result's own
  // A capture with captures inside it, while those are converted.
  struct Frame {
    std::uint32_t cap;     // its open record
    std::int32_t count;    // values its children gave so far (children seen, in a fold)
    std::uint32_t str_at;  // where a simple capture's end position goes
    std::uint16_t kind;
    bool folding;  // its children are steps of a fold
    bool field;    // a named group directly inside a table
  };
  // Storage kept from one match to the next on this thread: nothing in a match
  // calls out, so matches never overlap, and fresh memory costs page faults.
  struct Scratch {
    Store<Cap> caps;
    Store<Entry> stack;
    Store<std::int32_t> events;
    Store<Frame> frames;
  };
  static Scratch &scratch() {
    thread_local Scratch kept;
    return kept;
  }
  Store<Cap> &caps_ = scratch().caps;
  std::uint32_t captop_ = 0;
  // The innermost open capture while the machine runs (kept in memory: a register
  // for it costs the machine more than the loads).
  std::uint32_t opentop_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint32_t> line_starts_;
  std::size_t last_line_ = 0;
  // A line: where it starts, where the next one does (past the end for the last
  // one) and the spaces it starts with.
  struct Line {
    std::uint32_t from = 1, next = 0;  // none yet
    std::uint32_t spaces = 0;
  } line_;

  PEG_NOINLINE Line line_of(std::size_t pos) {
    Line l;
    l.from = line_start(pos);
    std::size_t k = last_line_ + 1;
    // The subject is shorter than 2^31 bytes (match refuses longer ones).
    l.next =
        k < line_starts_.size() ? line_starts_[k] : static_cast<std::uint32_t>(subj_.size() + 1);
    std::size_t e = l.from;
    while (e < subj_.size() && subj_[e] == ' ') ++e;
    l.spaces = static_cast<std::uint32_t>(e - l.from);
    return l;
  }

  std::uint32_t line_start(std::size_t pos) {
    if (line_starts_.empty()) {
      line_starts_.push_back(0);
      const char *b = subj_.data();
      const char *e = b + subj_.size();
      for (const char *q = b;
           (q = static_cast<const char *>(std::memchr(q, '\n', e - q))) != nullptr;) {
        ++q;
        line_starts_.push_back(static_cast<std::uint32_t>(q - b));
      }
    }
    // Matching mostly moves forward: the line asked last, or one a few lines on.
    const std::uint32_t *starts = line_starts_.data();
    std::size_t n = line_starts_.size();
    std::size_t l = last_line_;
    if (starts[l] <= pos) {
      for (int step = 0; step < 8; ++step) {
        if (l + 1 == n || pos < starts[l + 1]) {
          last_line_ = l;
          return starts[l];
        }
        ++l;
      }
    }
    l = static_cast<std::size_t>(
            std::upper_bound(starts, starts + n, static_cast<std::uint32_t>(pos)) - starts) -
        1;
    last_line_ = l;
    return starts[l];
  }

  // Room for one more entry above `used` ones (the bottom entry is not counted
  // against the limit).
  // The slow paths of the machine's pushes, out of line so that nothing they use
  // takes a register in the machine. Each gives the new top and sets the limit.
  PEG_NOINLINE static Entry *grow_stack(Entry *top, Entry *&limit) {
    Store<Entry> &stack = scratch().stack;
    std::size_t used = static_cast<std::size_t>(top - stack.data());
    if (used >= kMaxStack + 1) throw TooDeepError{};
    stack.grow(std::min<std::size_t>(kMaxStack + 1, used * 2));
    limit = stack.data() + stack.size();
    return stack.data() + used;
  }
  PEG_NOINLINE Cap *grow_caps(std::uint32_t captop, std::size_t &caps_size) {
    caps_.grow(std::size_t{captop} + 1024);
    caps_size = caps_.size();
    return caps_.data();
  }

#if PEG_THREADED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
  // The machine's state lives in locals while it runs: stores into the capture and
  // stack arrays could otherwise alias the members and force them back to memory
  // at every instruction. Members are brought up to date before anything that
  // reads them (back references) and at the end.
  bool execute() {
#if PEG_THREADED
    static const void *const kTargets[] = {&&L_OAny,
                                           &&L_OChar,
                                           &&L_OSet,
                                           &&L_OSpan,
                                           &&L_OLit,
                                           &&L_OAtBreak,
                                           &&L_OIndent,
                                           &&L_OBackRef,
                                           &&L_OChoice,
                                           &&L_OCommit,
                                           &&L_OPartialCommit,
                                           &&L_OBackCommit,
                                           &&L_OFailTwice,
                                           &&L_OFail,
                                           &&L_OJmp,
                                           &&L_OCall,
                                           &&L_ORet,
                                           &&L_OEnd,
                                           &&L_OOpenCap,
                                           &&L_OCloseCap,
                                           &&L_OFullCap,
                                           &&L_OTestSet,
                                           &&L_OSwitch,
                                           &&L_OTestLit,
                                           &&L_OSetOr,
                                           &&L_OLitOr,
                                           &&L_OTestChoice,
                                           &&L_OCommitRet,
                                           &&L_OIndentGroup,
                                           &&L_OCloseOne,
                                           &&L_OSetU,
                                           &&L_OSpanU,
                                           &&L_OTestSetU,
                                           &&L_OSetOrU,
                                           &&L_OTestChoiceU,
                                           &&L_OCommitCommit,
                                           &&L_OCommitPartial,
                                           &&L_OOpenOpen,
                                           &&L_OOpenCall,
                                           &&L_OCloseRet,
                                           &&L_OCloseCommit,
                                           &&L_OCloseCommitRet,
                                           &&L_OSpanSetOr,
                                           &&L_OSpanTestChoice,
                                           &&L_OSpanSwitch,
                                           &&L_OCloseTestChoice,
                                           &&L_OCharTestChoice,
                                           &&L_OOpenChar,
                                           &&L_OOpenSetOr,
                                           &&L_OSetOrChar,
                                           &&L_OIndentSwitch,
                                           &&L_OCloseOneCommit,
                                           &&L_OCloseOneCommitCommit,
                                           &&L_OCloseOneCloseOne,
                                           &&L_OOpenSpan,
                                           &&L_OOpenIndent,
                                           &&L_OCloseClose,
                                           &&L_OSpanChar,
                                           &&L_OLitOrTestChoice,
                                           &&L_OChoiceCall,
                                           &&L_OChoiceOpenCall,
                                           &&L_OOpenOpenBackRef,
                                           &&L_OOpenOpenCall,
                                           &&L_OPartialCommitTestChoice,
                                           &&L_OPartialCommitTestChoiceU,
                                           &&L_OTestChoiceUChain};
    static_assert(sizeof kTargets / sizeof kTargets[0] == OTestChoiceUChain + 1,
                  "one target per op");
    const Threaded *code = p_.threaded(kTargets);
#else
    const Threaded *code = p_.threaded(nullptr);
#endif
    // Byte set tables lie before the code; instructions hold their offsets.
    const auto *members = reinterpret_cast<const std::uint8_t *>(code);
    const unsigned char *s0 = reinterpret_cast<const unsigned char *>(subj_.data());
    const std::size_t len = subj_.size();
    Store<Entry> &stack = scratch().stack;
    stack.grow(1024);
    Entry *limit = stack.data() + stack.size();
    Entry *top = stack.data();  // one past the topmost entry
    *top++ = Entry{0, kBottom, 0, kNoOpen};
    std::size_t s = 0;
    caps_.grow(4096 + std::min<std::size_t>(len, std::size_t{1} << 22) * 2);
    Cap *caps = caps_.data();
    std::size_t caps_size = caps_.size();
    std::uint32_t captop = captop_;
    // The innermost open capture; an open one links to the one around it until it
    // is closed (no backtrack entry leads back inside a closed capture: a pattern
    // that has succeeded leaves none behind).
    opentop_ = kNoOpen;
#define PEG_PUSH_CAP(...)                                         \
  do {                                                            \
    if (captop >= caps_size) caps = grow_caps(captop, caps_size); \
    caps[captop++] = Cap{__VA_ARGS__};                            \
  } while (0)
#define PEG_PUSH_TAGGED(value)                                    \
  do {                                                            \
    if (captop >= caps_size) caps = grow_caps(captop, caps_size); \
    Cap &fresh = caps[captop++];                                  \
    fresh.pos = static_cast<std::uint32_t>(s);                    \
    fresh.x = value;                                              \
    std::memcpy(&fresh.kind, &ip->arg2, 4);                       \
  } while (0)
// An open capture with none inside it becomes a leaf in place; one with captures
// inside gets a close record, linked both ways.
#define PEG_CLOSE()                                                       \
  do {                                                                    \
    std::uint32_t open_at = opentop_;                                     \
    Cap &o = caps[open_at];                                               \
    opentop_ = o.x;                                                       \
    if (open_at + 1 == captop) {                                          \
      o.x = static_cast<std::uint32_t>(s - o.pos + 1);                    \
      o.open = 0;                                                         \
    } else {                                                              \
      o.x = captop;                                                       \
      PEG_PUSH_CAP(static_cast<std::uint32_t>(s), open_at, CClose, 0, 0); \
    }                                                                     \
  } while (0)
// The close of a fold or `now` capture: as a close, except that one around one
// capture that gives one value becomes a leaf that gives nothing (no close record,
// no frame in the conversion): the capture inside gives the value. Leaves of that
// kind before it were such captures themselves.
#define PEG_CLOSE_ONE()                                                                           \
  do {                                                                                            \
    std::uint32_t open_at = opentop_;                                                             \
    Cap &o = caps[open_at];                                                                       \
    opentop_ = o.x;                                                                               \
    if (open_at + 1 == captop) {                                                                  \
      o.x = static_cast<std::uint32_t>(s - o.pos + 1);                                            \
      o.open = 0;                                                                                 \
    } else {                                                                                      \
      std::uint32_t k = open_at + 1;                                                              \
      while (k < captop && caps[k].kind == CVoid) ++k;                                            \
      bool one = false;                                                                           \
      if (k < captop) {                                                                           \
        const Cap &c = caps[k];                                                                   \
        if (c.open) {                                                                             \
          one = c.x + 1 == captop && ((kOneValueKinds >> c.kind) & 1u) != 0;                      \
        } else {                                                                                  \
          one = k + 1 == captop && (((kOneValueKinds >> c.kind) & 1u) != 0 || c.kind == CSimple); \
        }                                                                                         \
      }                                                                                           \
      if (one) {                                                                                  \
        o.kind = CVoid;                                                                           \
        o.open = 0;                                                                               \
        o.x = 1;                                                                                  \
      } else {                                                                                    \
        o.x = captop;                                                                             \
        PEG_PUSH_CAP(static_cast<std::uint32_t>(s), open_at, CClose, 0, 0);                       \
      }                                                                                           \
    }                                                                                             \
  } while (0)
// Two opens, the second one's kind and index in arg.
#define PEG_OPEN_OPEN()                                           \
  do {                                                            \
    PEG_PUSH_TAGGED(opentop_);                                    \
    opentop_ = captop - 1;                                        \
    if (captop >= caps_size) caps = grow_caps(captop, caps_size); \
    Cap &second = caps[captop++];                                 \
    second.pos = static_cast<std::uint32_t>(s);                   \
    second.x = opentop_;                                          \
    std::memcpy(&second.kind, &ip->arg, 4);                       \
    opentop_ = captop - 1;                                        \
  } while (0)
// A named group of the line's indentation as one record.
#define PEG_INDENT_GROUP()                                        \
  do {                                                            \
    if (!(s >= line_.from && s < line_.next)) line_ = line_of(s); \
    if (captop >= caps_size) caps = grow_caps(captop, caps_size); \
    Cap &fresh = caps[captop++];                                  \
    fresh.pos = line_.from;                                       \
    fresh.x = line_.spaces + 1;                                   \
    std::memcpy(&fresh.kind, &ip->arg2, 4);                       \
  } while (0)
#define PEG_PUSH_ENTRY(...)                         \
  do {                                              \
    if (top == limit) top = grow_stack(top, limit); \
    *top++ = Entry{__VA_ARGS__};                    \
  } while (0)
    const Threaded *ip = code;
    for (;;) {
#if PEG_THREADED
      PEG_NEXT();
#endif
      switch (p_.code[static_cast<std::size_t>(ip - code)].op) {
        PEG_CASE(OAny)
        if (s < len) {
          ++s;
          ++ip;
          PEG_NEXT();
        }
        goto fail;
        PEG_CASE(OChar)
        // Never the byte 0 (a set test then), so the 0 after the subject fails.
        if (s0[s] == static_cast<unsigned char>(ip->arg)) {
          ++s;
          ++ip;
          PEG_NEXT();
        }
        goto fail;
        PEG_CASE(OSet)
        if (s < len && members[ip->arg + s0[s]]) {
          ++s;
          ++ip;
          PEG_NEXT();
        }
        goto fail;
        PEG_CASE(OSetU)
        if (members[ip->arg + s0[s]]) {
          ++s;
          ++ip;
          PEG_NEXT();
        }
        goto fail;
        PEG_CASE(OTestSetU)
        if (members[ip->arg2 + s0[s]]) {
          ++ip;
        } else {
          ip = code + ip->arg;
        }
        PEG_NEXT();
        PEG_CASE(OTestChoiceU)
        if (members[ip->arg2 + s0[s]]) {
          PEG_PUSH_ENTRY(ip[1].arg, static_cast<std::int32_t>(s), captop, opentop_);
          ip += 2;
        } else {
          ip = code + ip->arg;
        }
        PEG_NEXT();
        PEG_CASE(OSpanU) {
          const std::uint8_t *in = members + ip->arg;
          while (in[s0[s]]) ++s;
          ++ip;
          PEG_NEXT();
        }
        PEG_CASE(OSetOrU)
        if (members[ip->arg2 + s0[s]]) {
          ++s;
          ip = code + ip->arg;
        } else {
          ++ip;
        }
        PEG_NEXT();
        PEG_CASE(OTestSet)
        if (s < len && members[ip->arg2 + s0[s]]) {
          ++ip;
        } else {
          ip = code + ip->arg;
        }
        PEG_NEXT();
        PEG_CASE(OTestChoice)
        if (s < len && members[ip->arg2 + s0[s]]) {
          PEG_PUSH_ENTRY(ip[1].arg, static_cast<std::int32_t>(s), captop, opentop_);
          ip += 2;
        } else {
          ip = code + ip->arg;
        }
        PEG_NEXT();
        PEG_CASE(OCommitRet)
        top -= 2;
        ip = code + top->pc;
        PEG_NEXT();
        PEG_CASE(OCommitCommit)
        top -= 2;
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(OCommitPartial)
        --top;
        top[-1].s = static_cast<std::int32_t>(s);
        top[-1].captop = captop;
        top[-1].opentop = opentop_;
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(OSwitch) {
          // The switch's places and targets lie before the code (threaded).
          std::int32_t target;
          std::memcpy(
              &target,
              members + ip->arg2 + std::ptrdiff_t{4} * members[ip->arg + (s < len ? s0[s] : 256)],
              sizeof target);
          ip = code + target;
        }
        PEG_NEXT();
        PEG_CASE(OSpan) {
          const std::uint8_t *in = members + ip->arg;
          while (s < len && in[s0[s]]) ++s;
          ++ip;
          PEG_NEXT();
        }
        PEG_CASE(OLit) {
          const std::string &lit = p_.literals[ip->arg];
          if (starts_with(s0 + s, len - s, lit)) {
            s += lit.size();
            ++ip;
            PEG_NEXT();
          }
          goto fail;
        }
        PEG_CASE(OSetOr)
        if (s < len && members[ip->arg2 + s0[s]]) {
          ++s;
          ip = code + ip->arg;
        } else {
          ++ip;
        }
        PEG_NEXT();
        PEG_CASE(OLitOr) {
          const std::string &lit = p_.literals[ip->arg2];
          if (starts_with(s0 + s, len - s, lit)) {
            s += lit.size();
            ip = code + ip->arg;
          } else {
            ++ip;
          }
          PEG_NEXT();
        }
        PEG_CASE(OTestLit)
        if (starts_with(s0 + s, len - s, p_.literals[ip->arg2])) {
          ++ip;
        } else {
          ip = code + ip->arg;
        }
        PEG_NEXT();
        PEG_CASE(OAtBreak)
        if (s == 0 || is_break_byte(s0[s - 1])) {
          ++ip;
          PEG_NEXT();
        }
        goto fail;
        PEG_CASE(OIndent)
        // The indentation of the line asked last is kept: a line is asked for
        // several times (its statement, blocks, comments).
        if (!(s >= line_.from && s < line_.next)) line_ = line_of(s);
        PEG_PUSH_CAP(line_.from, line_.spaces + 1, CIndent, 0, 0);
        ++ip;
        PEG_NEXT();
        PEG_CASE(OBackRef) {
          // No object with a destructor may be in scope at an indirect jump.
          captop_ = captop;
          long matched = back_reference_at(ip->arg, s0 + s, len - s);
          if (matched < 0) goto fail;
          s += static_cast<std::size_t>(matched);
          ++ip;
          PEG_NEXT();
        }
        PEG_CASE(OChoice)
        PEG_PUSH_ENTRY(ip->arg, static_cast<std::int32_t>(s), captop, opentop_);
        ++ip;
        PEG_NEXT();
        PEG_CASE(OCommit)
        --top;
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(OPartialCommit)
        top[-1].s = static_cast<std::int32_t>(s);
        top[-1].captop = captop;
        top[-1].opentop = opentop_;
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(OTestChoiceUChain)
        if (members[ip->arg2 + s0[s]]) {
          PEG_PUSH_ENTRY(ip[1].arg, static_cast<std::int32_t>(s), captop, opentop_);
          ip += 2;
          PEG_NEXT();
        }
        ip = code + ip->arg;
        PEG_GOTO(OTestChoiceU);
        PEG_CASE(OPartialCommitTestChoice)
        top[-1].s = static_cast<std::int32_t>(s);
        top[-1].captop = captop;
        top[-1].opentop = opentop_;
        ip = code + ip->arg;
        PEG_GOTO(OTestChoice);
        PEG_CASE(OPartialCommitTestChoiceU)
        top[-1].s = static_cast<std::int32_t>(s);
        top[-1].captop = captop;
        top[-1].opentop = opentop_;
        ip = code + ip->arg;
        PEG_GOTO(OTestChoiceU);
        PEG_CASE(OBackCommit)
        --top;
        s = static_cast<std::size_t>(top->s);
        captop = top->captop;
        opentop_ = top->opentop;
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(OFailTwice)
        --top;
        goto fail;
        PEG_CASE(OFail)
        goto fail;
        PEG_CASE(OJmp)
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(OCall)
        // A return entry: its capture tops are never read.
        if (top == limit) top = grow_stack(top, limit);
        top->pc = static_cast<std::int32_t>(ip - code) + 1;
        top->s = kReturn;
        ++top;
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(ORet)
        --top;
        ip = code + top->pc;
        PEG_NEXT();
        PEG_CASE(OEnd)
        end_ = s;
        captop_ = captop;
        return true;
        PEG_CASE(OOpenCap)
        // Kind and index are in arg2 as in the record; while it is open its link
        // is the capture around it.
        PEG_PUSH_TAGGED(opentop_);
        opentop_ = captop - 1;
        ++ip;
        PEG_NEXT();
        PEG_CASE(OCloseCap)
        PEG_CLOSE();
        ++ip;
        PEG_NEXT();
        PEG_CASE(OCloseRet)
        PEG_CLOSE();
        --top;
        ip = code + top->pc;
        PEG_NEXT();
        PEG_CASE(OCloseCommitRet)
        PEG_CLOSE();
        top -= 2;
        ip = code + top->pc;
        PEG_NEXT();
        PEG_CASE(OCloseCommit)
        PEG_CLOSE();
        --top;
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(OSpanSetOr) {
          const std::uint8_t *in = members + ip->arg;
          while (in[s0[s]]) ++s;
          ++ip;
          PEG_GOTO(OSetOrU);
        }
        PEG_CASE(OSpanTestChoice) {
          const std::uint8_t *in = members + ip->arg;
          while (in[s0[s]]) ++s;
          ++ip;
          PEG_GOTO(OTestChoiceU);
        }
        PEG_CASE(OSpanSwitch) {
          const std::uint8_t *in = members + ip->arg;
          while (in[s0[s]]) ++s;
          ++ip;
          PEG_GOTO(OSwitch);
        }
        PEG_CASE(OCloseTestChoice)
        PEG_CLOSE();
        ++ip;
        PEG_GOTO(OTestChoiceU);
        PEG_CASE(OCharTestChoice)
        if (s0[s] != static_cast<unsigned char>(ip->arg)) goto fail;
        ++s;
        ++ip;
        PEG_GOTO(OTestChoiceU);
        PEG_CASE(OOpenChar)
        PEG_PUSH_TAGGED(opentop_);
        opentop_ = captop - 1;
        ++ip;
        PEG_GOTO(OChar);
        PEG_CASE(OOpenSetOr)
        PEG_PUSH_TAGGED(opentop_);
        opentop_ = captop - 1;
        ++ip;
        PEG_GOTO(OSetOrU);
        PEG_CASE(OSetOrChar)
        if (members[ip->arg2 + s0[s]]) {
          ++s;
          ip = code + ip->arg;
          PEG_NEXT();
        }
        ++ip;
        PEG_GOTO(OChar);
        PEG_CASE(OOpenOpen)
        PEG_OPEN_OPEN();
        ip += 2;
        PEG_NEXT();
        PEG_CASE(OOpenOpenBackRef)
        PEG_OPEN_OPEN();
        ip += 2;
        PEG_GOTO(OBackRef);
        PEG_CASE(OOpenOpenCall)
        PEG_OPEN_OPEN();
        ip += 2;
        PEG_GOTO(OCall);
        PEG_CASE(OOpenCall)
        PEG_PUSH_TAGGED(opentop_);
        opentop_ = captop - 1;
        if (top == limit) top = grow_stack(top, limit);
        top->pc = static_cast<std::int32_t>(ip - code) + 2;
        top->s = kReturn;
        ++top;
        ip = code + ip->arg;
        PEG_NEXT();
        PEG_CASE(OCloseOne)
        PEG_CLOSE_ONE();
        ++ip;
        PEG_NEXT();
        PEG_CASE(OFullCap)
        PEG_PUSH_TAGGED(1);
        ++ip;
        PEG_NEXT();
        PEG_CASE(OIndentGroup)
        PEG_INDENT_GROUP();
        ++ip;
        PEG_NEXT();
        PEG_CASE(OIndentSwitch)
        PEG_INDENT_GROUP();
        ++ip;
        PEG_GOTO(OSwitch);
        PEG_CASE(OCloseOneCommit)
        PEG_CLOSE_ONE();
        ++ip;
        PEG_GOTO(OCommit);
        PEG_CASE(OCloseOneCommitCommit)
        PEG_CLOSE_ONE();
        ++ip;
        PEG_GOTO(OCommitCommit);
        PEG_CASE(OCloseOneCloseOne)
        PEG_CLOSE_ONE();
        ++ip;
        PEG_GOTO(OCloseOne);
        PEG_CASE(OOpenSpan)
        PEG_PUSH_TAGGED(opentop_);
        opentop_ = captop - 1;
        ++ip;
        PEG_GOTO(OSpanU);
        PEG_CASE(OOpenIndent)
        PEG_PUSH_TAGGED(opentop_);
        opentop_ = captop - 1;
        ++ip;
        PEG_GOTO(OIndentGroup);
        PEG_CASE(OCloseClose)
        PEG_CLOSE();
        ++ip;
        PEG_GOTO(OCloseCap);
        PEG_CASE(OSpanChar) {
          const std::uint8_t *in = members + ip->arg;
          while (in[s0[s]]) ++s;
          ++ip;
          PEG_GOTO(OChar);
        }
        PEG_CASE(OLitOrTestChoice) {
          const std::string &lit = p_.literals[ip->arg2];
          if (starts_with(s0 + s, len - s, lit)) {
            s += lit.size();
            ip = code + ip->arg;
            PEG_NEXT();
          }
          ++ip;
          PEG_GOTO(OTestChoiceU);
        }
        PEG_CASE(OChoiceCall)
        PEG_PUSH_ENTRY(ip->arg, static_cast<std::int32_t>(s), captop, opentop_);
        ++ip;
        PEG_GOTO(OCall);
        PEG_CASE(OChoiceOpenCall)
        PEG_PUSH_ENTRY(ip->arg, static_cast<std::int32_t>(s), captop, opentop_);
        ++ip;
        PEG_GOTO(OOpenCall);
      }
    fail:
      for (;;) {
        const Entry &e = *--top;
        if (e.s >= 0) {
          s = static_cast<std::size_t>(e.s);
          captop = e.captop;
          opentop_ = e.opentop;
          ip = code + e.pc;
          break;
        }
        if (e.s == kBottom) return false;
      }
    }
#undef PEG_PUSH_CAP
#undef PEG_CLOSE
#undef PEG_CLOSE_ONE
#undef PEG_INDENT_GROUP
#undef PEG_OPEN_OPEN
#undef PEG_PUSH_TAGGED
#undef PEG_PUSH_ENTRY
  }

#if PEG_THREADED
#pragma GCC diagnostic pop
#endif

  // ---- values computed natively (back references, substitutions)

  struct Val {
    enum Kind { Str, Num, Other } kind = Other;
    std::string text;
    double num = 0;
  };

  bool is_open(std::uint32_t i) const {
    return caps_[i].open != 0;
  }
  std::uint32_t after(std::uint32_t i) const {
    return is_open(i) ? caps_[i].x + 1 : i + 1;
  }
  std::uint32_t end_of(std::uint32_t i) const {
    return is_open(i) ? caps_[caps_[i].x].pos : caps_[i].pos + caps_[i].x - 1;
  }
  std::string text_of(std::uint32_t i) const {
    return std::string(subj_.substr(caps_[i].pos, end_of(i) - caps_[i].pos));
  }

  static Val str(std::string t) {
    Val v;
    v.kind = Val::Str;
    v.text = std::move(t);
    return v;
  }

  // All values of the nested captures of i, or its whole match when there are none.
  void nested(std::uint32_t i, std::vector<Val> &out, int depth) {
    std::size_t before = out.size();
    if (is_open(i)) {
      for (std::uint32_t j = i + 1; j < caps_[i].x; j = after(j)) values(j, out, depth + 1);
    }
    if (out.size() == before) out.push_back(str(text_of(i)));
  }

  void values(std::uint32_t i, std::vector<Val> &out, int depth) {
    if (depth > 200) throw Unsupported("captures nested too deeply to evaluate natively");
    const Cap &c = caps_[i];
    switch (c.kind) {
      case CSimple:
        out.push_back(str(text_of(i)));
        if (is_open(i)) {
          for (std::uint32_t j = i + 1; j < c.x; j = after(j)) values(j, out, depth + 1);
        }
        return;
      case CIndent:
        out.push_back(str(text_of(i)));
        return;
      case CGroup:
        if (c.idx == 0) nested(i, out, depth);
        return;
      case CIndentGroup:
      case CVoid:
        return;
      case CNow:
        nested(i, out, depth);
        return;
      case CPosition: {
        Val v;
        v.kind = Val::Num;
        v.num = c.pos + 1.0;
        out.push_back(v);
        return;
      }
      case CConst: {
        const Constant &k = p_.constants[c.idx];
        Val v;
        if (k.kind == Constant::String) {
          v = str(k.text);
        } else if (k.kind == Constant::Number) {
          v.kind = Val::Num;
          v.num = k.number;
        }
        out.push_back(v);
        return;
      }
      case CString:
        out.push_back(str(p_.constants[c.idx].text));
        return;
      case CSubst:
        out.push_back(str(substitution(i, depth)));
        return;
      case CNum: {
        if (c.idx == 0) return;
        std::vector<Val> vs;
        nested(i, vs, depth);
        if (static_cast<std::size_t>(c.idx) > vs.size())
          throw Unsupported("missing numbered capture");
        out.push_back(vs[c.idx - 1]);
        return;
      }
      case CFunc: {
        std::vector<Val> args;
        nested(i, args, depth);
        const std::string &f = p_.functions[c.idx];
        if (args.size() == 1 && f == "tonumber") {
          const Val &a = args[0];
          if (a.kind == Val::Num) {
            out.push_back(a);
            return;
          }
          if (a.kind == Val::Str && !a.text.empty() && a.text.size() < 10 &&
              std::all_of(a.text.begin(), a.text.end(),
                          [](char ch) { return ch >= '0' && ch <= '9'; })) {
            Val v;
            v.kind = Val::Num;
            v.num = std::stod(a.text);
            out.push_back(v);
            return;
          }
        } else if (args.size() == 1 && f == "tochar" && args[0].kind == Val::Num) {
          double n = args[0].num;
          if (n >= 0 && n <= 255 && n == static_cast<int>(n)) {
            out.push_back(str(std::string(1, static_cast<char>(static_cast<int>(n)))));
            return;
          }
        }
        throw Unsupported("function capture evaluated while matching");
      }
      default:  // tables, packs, the context: values that are no text
        if (c.kind == CFold || c.kind == CNode)
          throw Unsupported("function evaluated while matching");
        out.push_back(Val{});
        return;
    }
  }

  static std::string number_text(double n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14g", n);
    return buf;
  }

  std::string substitution(std::uint32_t i, int depth) {
    if (!is_open(i)) return text_of(i);
    std::string out;
    std::uint32_t curr = caps_[i].pos;
    for (std::uint32_t j = i + 1; j < caps_[i].x; j = after(j)) {
      const Cap &c = caps_[j];
      // It gives no value and takes no bytes where it stands (its record spans
      // the indentation further back): the text around it goes on unchanged.
      if (c.kind == CIndentGroup) continue;
      out.append(subj_.substr(curr, c.pos - curr));
      if (c.kind == CString) {
        out += p_.constants[c.idx].text;
        curr = end_of(j);
      } else if (c.kind == CSubst) {
        out += substitution(j, depth + 1);
        curr = end_of(j);
      } else {
        std::vector<Val> vs;
        values(j, vs, depth + 1);
        if (vs.empty()) {
          curr = c.pos;
          continue;
        }
        if (vs[0].kind == Val::Str) {
          out += vs[0].text;
        } else if (vs[0].kind == Val::Num) {
          out += number_text(vs[0].num);
        } else {
          throw Unsupported("invalid replacement value");
        }
        curr = end_of(j);
      }
    }
    out.append(subj_.substr(curr, caps_[caps_[i].x].pos - curr));
    return out;
  }

  // How many bytes at `at` the back reference to `name` matches, or -1. Most
  // groups referred back to hold a piece of the subject (an indentation, a
  // delimiter): compared in place, with no values built and nothing in scope
  // that needs unwinding, so the common case is a short call.
  PEG_NOINLINE long back_reference_at(int name, const unsigned char *at, std::size_t left) {
    std::uint32_t g = latest_group(name);
    const Cap *caps = caps_.data();
    std::uint32_t text = caps[g].open ? g + 1 : g;
    if (text != g && caps[text].kind != CSimple && caps[text].kind != CIndent) {
      return back_reference_by_value(g, at, left);
    }
    std::size_t from = caps[text].pos;
    std::size_t size = end_of(text) - from;
    if (left < size || std::memcmp(at, subj_.data() + from, size) != 0) return -1;
    return static_cast<long>(size);
  }

  // The same for a group whose first value has to be computed.
  PEG_NOINLINE long back_reference_by_value(std::uint32_t g, const unsigned char *at,
                                            std::size_t left) {
    std::vector<Val> vs;
    // A group whose close is not recorded yet cannot be here: it would be open.
    nested(g, vs, 0);
    if (vs[0].kind != Val::Str) return -1;
    const std::string &value = vs[0].text;
    if (left < value.size() || std::memcmp(at, value.data(), value.size()) != 0) return -1;
    return static_cast<long>(value.size());
  }

  // The latest visible group named `name` (its first value is what a back
  // reference matches: the first value of its first capture that gives any, a
  // simple or indentation capture giving its text, or else the group's own text).
  std::uint32_t latest_group(int name) {
    const Cap *caps = caps_.data();
    std::uint32_t i = captop_;
    while (i-- > 0) {
      const Cap *c = caps + i;
      if (c->kind == CClose) {
        i = c->x;
        c = caps + i;
      } else if (c->open) {
        continue;  // an enclosing capture still open
      }
      if (c->idx == name && (c->kind == CGroup || c->kind == CIndentGroup)) return i;
    }
    throw Unsupported("back reference not found");
  }

  // ---- conversion of the capture list into replay events

  // Events are written through a pointer into storage kept between matches (it
  // grows without initialising anything): before each capture record is handled
  // there is room for the most words one step writes.
  static constexpr std::size_t kStepWords = 16;
  static constexpr std::uint32_t kStretch = 256;

  // Whether capture i always gives exactly one value.
  bool gives_one_value(std::uint32_t i) const {
    switch (caps_[i].kind) {
      case CNode:
      case CFunc:
      case CTable:
      case CPosition:
      case CConst:
      case CArg:
      case CSubst:
      case CString:
      case CPack:
      case CIndent:
        return true;
      case CSimple:
        return !is_open(i);
      default:
        return false;
    }
  }

  // Reports a finished child giving `values` values to its parent.
  void report(std::int32_t *&at, Frame &parent, int values) const {
    if (!parent.folding) {
      parent.count += values;
      return;
    }
    if (parent.count == 0) {
      if (values == 0) throw Unsupported("no initial value for fold capture");
      *at++ = kFoldFirst;
    } else {
      at[0] = kFoldStep;
      at[1] = caps_[parent.cap].idx + 1;
      at += 2;
    }
    ++parent.count;
  }

  // Closes frame f at its close record `close`; returns its value count.
  int finish(std::int32_t *&at, Frame &f, std::uint32_t close) const {
    const Cap &open = caps_[f.cap];
    auto whole = [&] {
      at[0] = kStr;
      at[1] = static_cast<std::int32_t>(open.pos + 1);
      at[2] = static_cast<std::int32_t>(caps_[close].pos);
      at += 3;
    };
    switch (f.kind) {
      case CGroup:  // only anonymous ones and fields get frames
      case CNow:
        if (f.field) {
          if (f.count == 0) whole();
          at[0] = kField;
          at[1] = open.idx;
          at += 2;
          return 0;
        }
        if (f.count == 0) {
          whole();
          return 1;
        }
        return f.count;
      case CSimple:
        scratch().events[f.str_at] = static_cast<std::int32_t>(caps_[close].pos);
        return 1 + f.count;
      case CNum:
        if (f.count == 0) {
          whole();
          f.count = 1;
        }
        if (f.count < open.idx) throw Unsupported("missing numbered capture");
        at[0] = kPick;
        at[1] = open.idx;
        at += 2;
        return 1;
      case CFunc:
        if (f.count == 0) whole();
        at[0] = kCall;
        at[1] = open.idx + 1;
        at += 2;
        return 1;
      case CTable:
        *at++ = kTableClose;
        return 1;
      case CNode:
        at[0] = kNodeEnd;
        at[1] = static_cast<std::int32_t>(caps_[close].pos + 1);
        at += 2;
        return 1;
      case CFold:
        if (f.count == 0 && f.folding) throw Unsupported("no initial value for fold capture");
        return 1;
      case CPack:
        if (f.count == 0) whole();
        *at++ = kPack;
        return 1;
      default:
        return 0;
    }
  }

  void convert(MatchResult &r) {
    Store<std::int32_t> &store = scratch().events;
    store.grow(4096 + std::size_t{captop_} * 2);
    std::int32_t *at = store.data();
    std::int32_t *end = store.data() + store.size();
    const Cap *caps = caps_.data();
    // The frames of the captures open at this point of the list, the root below
    // them.
    Store<Frame> &frame_store = scratch().frames;
    frame_store.grow(256);
    Frame *frames = frame_store.data();
    Frame *frames_end = frames + frame_store.size();
    Frame *fp = frames;  // the innermost frame
    frames[0] = Frame{0, 0, 0, CClose, false, false};
    std::uint32_t i = 0;
    const std::uint32_t n = captop_;
    while (i < n) {
      // Room for a stretch of records at once.
      const std::uint32_t stretch = std::min<std::uint32_t>(n, i + kStretch);
      if (static_cast<std::size_t>(end - at) < kStretch * kStepWords) {
        std::size_t used = static_cast<std::size_t>(at - store.data());
        store.grow(used + kStretch * kStepWords);
        at = store.data() + used;
        end = store.data() + store.size();
      }
      while (i < stretch) {
        const Cap &c = caps[i];
        if (c.kind == CClose) {
          Frame &f = *fp--;
          Frame &p = *fp;
          int values;
          // The most frequent closes here, the rest in finish.
          if (f.kind == CNode) {
            at[0] = kNodeEnd;
            at[1] = static_cast<std::int32_t>(c.pos + 1);
            at += 2;
            values = 1;
          } else if ((f.kind == CGroup || f.kind == CNow) && !f.field && f.count != 0) {
            values = f.count;
          } else if (f.kind == CFold && !f.folding) {
            values = 1;
          } else {
            values = finish(at, f, i);
          }
          if (!p.folding) {
            p.count += values;
          } else {
            report(at, p, values);
          }
          ++i;
          continue;
        }
        Frame &parent = *fp;
        if (c.kind == CVoid) {  // gives nothing: what follows it does
          ++i;
          continue;
        }
        if (parent.folding) *at++ = kOpen;
        const bool leaf = !c.open;
        // What a leaf spans: its end position (exclusive), 0-based.
        const std::int32_t from = static_cast<std::int32_t>(c.pos + 1);
        int values;
        switch (c.kind) {
          case CPosition:
            at[0] = kPos;
            at[1] = from;
            at += 2;
            values = 1;
            break;
          case CConst:
          case CString:
            at[0] = kConst;
            at[1] = c.idx + 1;
            at += 2;
            values = 1;
            break;
          case CArg:
            *at++ = kArg;
            values = 1;
            break;
          case CIndent:
            at[0] = kStr;
            at[1] = from;
            at[2] = static_cast<std::int32_t>(c.pos + c.x - 1);
            at += 3;
            values = 1;
            break;
          case CSubst: {
            std::string text = substitution(i, 0);
            std::size_t b = r.buffer.size();
            r.buffer += text;
            at[0] = kBuf;
            at[1] = static_cast<std::int32_t>(b + 1);
            at[2] = static_cast<std::int32_t>(b + text.size());
            at += 3;
            values = 1;
            break;
          }
          case CSimple:
            if (leaf) {
              at[0] = kStr;
              at[1] = from;
              at[2] = static_cast<std::int32_t>(c.pos + c.x - 1);
              at += 3;
              values = 1;
              break;
            }
            at[0] = kStr;
            at[1] = from;
            at[2] = 0;
            at += 3;
            goto open_frame;
          case CIndentGroup:
            if (parent.kind == CTable) {
              // A field: its value is the indentation.
              at[0] = kOpen;
              at[1] = kStr;
              at[2] = from;
              at[3] = static_cast<std::int32_t>(c.pos + c.x - 1);
              at[4] = kField;
              at[5] = c.idx;
              at += 6;
            }
            values = 0;
            break;
          case CGroup:
            if (c.idx != 0 && parent.kind != CTable) {
              values = 0;  // never evaluated
              break;
            }
            if (c.idx != 0) *at++ = kOpen;
            goto open_frame;
          case CNum:
            if (c.idx == 0) {
              values = 0;
              break;
            }
            *at++ = kOpen;
            goto open_frame;
          case CFunc:
          case CPack:
            *at++ = kOpen;
            goto open_frame;
          case CTable:
            *at++ = kTableOpen;
            goto open_frame;
          case CNode:
            at[0] = kNode;
            at[1] = c.idx + 1;
            at[2] = from;
            at += 3;
            goto open_frame;
          default:  // CFold, CNow: no event of their own
            goto open_frame;
        }
        report(at, parent, values);
        i = leaf ? i + 1 : c.x + 1;
        continue;
      open_frame : {
        if (fp + 1 == frames_end) {
          std::size_t depth = static_cast<std::size_t>(fp - frames);
          frame_store.grow(frame_store.size() * 2);
          frames = frame_store.data();
          frames_end = frames + frame_store.size();
          fp = frames + depth;
        }
        // Made in the slot above the top, and kept there when it has captures inside.
        Frame &f = fp[1];
        f = Frame{i, 0, 0, c.kind, false, c.kind == CGroup && c.idx != 0};
        if (c.kind == CSimple) f.str_at = static_cast<std::uint32_t>(at - store.data() - 1);
        if (c.kind == CFold) {
          // One child that gives one value: the fold gives that value, and the
          // function is never called.
          f.folding = leaf || !(after(i + 1) == c.x && gives_one_value(i + 1));
        }
        if (leaf) {
          // Nothing inside: closed at once, its end where it ends.
          values = finish_leaf(at, f, c);
          report(at, *fp, values);
        } else {
          ++fp;
        }
        ++i;
      }
      }
    }
    // The match's values: the root frame's count (0 means the end position).
    if (end - at < 2) {
      std::size_t used = static_cast<std::size_t>(at - store.data());
      store.grow(used + 2);
      at = store.data() + used;
    }
    at[0] = 0;
    at[1] = frames[0].count;
    at += 2;
    std::size_t words = static_cast<std::size_t>(at - store.data());
    if (place_) {
      std::memcpy((*place_)(words), store.data(), words * sizeof(std::int32_t));
      return;
    }
    r.events = take_recycled();
    r.events.assign(store.data(), at);
  }

  // finish for a capture with nothing inside it.
  int finish_leaf(std::int32_t *&at, Frame &f, const Cap &c) const {
    auto whole = [&] {
      at[0] = kStr;
      at[1] = static_cast<std::int32_t>(c.pos + 1);
      at[2] = static_cast<std::int32_t>(c.pos + c.x - 1);
      at += 3;
    };
    switch (f.kind) {
      case CGroup:
      case CNow:
        whole();
        if (f.field) {
          at[0] = kField;
          at[1] = c.idx;
          at += 2;
          return 0;
        }
        return 1;
      case CSimple:
        scratch().events[f.str_at] = static_cast<std::int32_t>(c.pos + c.x - 1);
        return 1;
      case CNum:
        whole();
        if (1 < c.idx) throw Unsupported("missing numbered capture");
        at[0] = kPick;
        at[1] = c.idx;
        at += 2;
        return 1;
      case CFunc:
        whole();
        at[0] = kCall;
        at[1] = c.idx + 1;
        at += 2;
        return 1;
      case CTable:
        *at++ = kTableClose;
        return 1;
      case CNode:
        at[0] = kNodeEnd;
        at[1] = static_cast<std::int32_t>(c.pos + c.x);
        at += 2;
        return 1;
      case CFold:
        throw Unsupported("no initial value for fold capture");
      case CPack:
        whole();
        *at++ = kPack;
        return 1;
      default:
        return 0;
    }
  }
};

}  // namespace

void recycle(std::vector<std::int32_t> &&events) {
  if (events.capacity() <= (std::size_t{1} << 18)) recycled() = std::move(events);
}

namespace {

// The compiler walks patterns recursively; a pattern nested deeper than this (a
// sequence of thousands of items, say) is left to the other matcher so that no walk
// can exhaust the C stack. Children are made before their parents, so one pass in
// order of creation finds every depth.
void check_depth(const Program &p) {
  constexpr int kMaxDepth = 2000;
  std::vector<int> depth(p.nodes.size(), 1);
  for (std::size_t n = 0; n < p.nodes.size(); ++n) {
    const Node &x = p.nodes[n];
    bool has_a = x.t == T::Seq || x.t == T::Choice || x.t == T::Star || x.t == T::Opt ||
                 x.t == T::And || x.t == T::Not || x.t == T::Cap;
    bool has_b = x.t == T::Seq || x.t == T::Choice;
    if (has_a && x.a >= 0) depth[n] = std::max(depth[n], depth[x.a] + 1);
    if (has_b && x.b >= 0) depth[n] = std::max(depth[n], depth[x.b] + 1);
    if (depth[n] > kMaxDepth) throw Unsupported("grammar nested too deeply");
  }
}

}  // namespace

std::shared_ptr<const Program> compile(std::string_view grammar, std::string *why) {
  auto prog = std::make_shared<Program>();
  try {
    Reader reader(grammar, *prog);
    int start = reader.read_all();
    if (prog->constants.size() > 30000 || prog->functions.size() > 30000 ||
        prog->fields.size() > 30000) {
      throw Unsupported("grammar too large");
    }
    check_depth(*prog);
    Checker checker(*prog);
    checker.check_loops();
    checker.check_left_recursion();
    Generator(*prog).generate(start);
  } catch (const Unsupported &e) {
    if (why) *why = e.what();
    return nullptr;
  } catch (const std::exception &e) {
    if (why) *why = e.what();
    return nullptr;
  }
  return prog;
}

namespace {

// The machine reads the byte after the subject and needs it to be 0; a subject
// followed by another byte is matched as a copy.
MatchResult run_terminated(const Program &program, std::string_view subject,
                           const EventPlace *place) {
  if (subject.size() >= 0x7fffffffu) {
    MatchResult r;
    r.status = Status::Unsupported;
    r.message = "subject too large";
    return r;
  }
  if (subject.data()[subject.size()] != '\0') {
    std::string copy(subject);
    return Matcher(program, copy, place).run();
  }
  return Matcher(program, subject, place).run();
}

}  // namespace

MatchResult match(const Program &program, std::string_view subject) {
  return run_terminated(program, subject, nullptr);
}

MatchResult match(const Program &program, std::string_view subject, const EventPlace &place) {
  return run_terminated(program, subject, &place);
}

// The tables each_member lists, those only the compiler uses, and what the first
// match makes.
static_assert(sizeof(Program) ==
                  (8 + Program::kCompileOnly) * sizeof(std::vector<int>) + sizeof(RunCache),
              "a member added to Program must be added to Program::each_member");

std::string dump(const Program &program) {
  image::Writer writer;
  Program::each_member(program, writer);
  return writer.finish();
}

std::shared_ptr<const Program> restore(std::string_view bytes, std::string *why) {
  auto prog = std::make_shared<Program>();
  try {
    image::Reader reader(bytes);
    Program::each_member(*prog, reader);
    reader.finish();
  } catch (const image::Refused &e) {
    if (why) *why = e.why;
    return nullptr;
  }
  return prog;
}

const std::vector<std::string> &function_names(const Program &program) {
  return program.functions;
}
const std::vector<std::string> &field_names(const Program &program) {
  return program.fields;
}
const std::vector<Constant> &constants(const Program &program) {
  return program.constants;
}

}  // namespace orvek::peg
