// The native grammar engine: compiles the text of a grammar written in the `re`
// notation the parser uses into a program for a backtracking matching machine, runs
// it over a subject and hands back the captures as a flat list of events that the
// parser's replay loop turns into values. No Lua in here: the Lua binding and the
// replay live beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::peg {

// A constant a capture yields: nil, true/false, a number or a string.
struct Constant {
  enum Kind : std::uint8_t { Nil, Boolean, Number, String } kind = Nil;
  bool boolean = false;
  double number = 0;
  std::string text;
};

// Events of a successful match, in the order the replay evaluates them. Each event
// is an opcode followed by its operands (all int32). Positions are 1-based, as in Lua.
enum Event : std::int32_t {
  kPos = 1,          // p              push the position p
  kStr = 2,          // a b            push subject bytes a..b (inclusive; b < a is "")
  kBuf = 3,          // a b            push bytes a..b of the match's string buffer
  kConst = 4,        // k              push constant k (1-based)
  kArg = 5,          //                push the extra argument (the parse context)
  kOpen = 6,         //                open a frame: later pushes are its values
  kCall = 7,         // f              call function f with the frame's values; push its result
  kTableOpen = 8,    //              open a frame that builds a table
  kField = 9,        // k              close a frame; its first value is field k of the table below
  kTableClose = 10,  //            close the table frame: its values become the table's items
  kFoldFirst = 11,   //            close a frame keeping only its first value (fold accumulator)
  kFoldStep = 12,    // f          close a frame: acc = f(acc, frame values...)
  kPick = 13,        // n              close a frame keeping only its n-th value
  kPack = 14,        //                close a frame: push one packed batch of its values
  kNode = 15,        // f start        open a frame for a call f(context, start, values..., stop)
  kNodeEnd = 16,     // stop           close it: make the call; push its result
};

// Why a match ended.
enum class Status {
  Matched,      // events describe the captured values
  Failed,       // the subject does not match
  TooDeep,      // the backtrack stack limit was reached
  Unsupported,  // a capture this engine cannot evaluate exactly; use another matcher
};

struct MatchResult {
  Status status = Status::Failed;
  std::size_t end = 0;  // 0-based position after the match
  std::vector<std::int32_t> events;
  std::string buffer;   // texts built by substitutions
  std::string message;  // for TooDeep / Unsupported
};

class Program;

// Compiles a grammar. Returns null and sets `why` when the text uses anything the
// engine does not implement exactly (or is not a valid grammar): the caller then
// keeps to the other matcher, which also gives the proper error for invalid text.
std::shared_ptr<const Program> compile(std::string_view grammar, std::string *why);

// A compiled program as bytes and back, so that an executable can carry its grammars
// compiled (peg_engine_image.cpp). restore gives null and sets `why` for bytes it
// cannot take (made by another build, damaged, or no program at all).
std::string dump(const Program &program);
std::shared_ptr<const Program> restore(std::string_view bytes, std::string *why);

// Runs a compiled program over a subject. The byte right after the subject must be
// readable, as it is after the contents of a std::string, a string literal or a
// Lua string (all end with a 0 byte); a subject followed by another byte than 0 is
// matched as a copy.
MatchResult match(const Program &program, std::string_view subject);

// The same, with the events of a successful match (all of them, the end marker and
// the number of values included) copied once, straight from the engine's own
// storage, into the room `place` gives for that many words; the result's events
// stay empty. For large sources this saves a copy into fresh memory.
using EventPlace = std::function<std::int32_t *(std::size_t words)>;
MatchResult match(const Program &program, std::string_view subject, const EventPlace &place);

// Hands a finished result's event storage back for the next match on this thread
// (fresh memory for every match costs page faults).
void recycle(std::vector<std::int32_t> &&events);

// Names of the functions the program's captures call (index 0 is function 1),
// group names (for fields) and constants.
const std::vector<std::string> &function_names(const Program &program);
const std::vector<std::string> &field_names(const Program &program);
const std::vector<Constant> &constants(const Program &program);

// The backtrack stack limit: nesting beyond it fails with Status::TooDeep.
constexpr std::size_t kMaxStack = 20000;

}  // namespace orvek::peg
