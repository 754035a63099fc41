// The `files` native module: the Files table through which every part of the system
// reads source text (disk files, standard input, in-memory files), lists paths,
// makes directories, maps byte positions to lines and takes search paths apart.
//
// State lives in five tables shared as upvalues by every function, for the life of
// the VM: the in-memory files, the listing cache, the line-start cache, a box
// holding the anonymous-file counter and the name sets of the directories searched.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.hpp"
#include "line_table.hpp"
#include "lua_native.hpp"
#include "search_path.hpp"

namespace {

using orvek::native::guarded;
using orvek::native::to_text;

constexpr int kMemory = 1;      // name -> contents
constexpr int kListings = 2;    // path -> list of paths (or false)
constexpr int kLineStarts = 3;  // text -> list of line starts
constexpr int kCounter = 4;     // {n = next anonymous number}
constexpr int kNameSets = 5;    // directory -> set of its names, false, or 0 (missing)

int upvalue(int which) {
  return lua_upvalueindex(which);
}

bool is_stdin_name(std::string_view name) {
  return name == "stdin" || name == "-";
}

// Pushes the in-memory contents registered under the string at `idx` (nil if none).
void push_memory(lua_State *L, int idx) {
  lua_pushvalue(L, idx);            // [..., name]
  lua_rawget(L, upvalue(kMemory));  // [..., contents or nil]
}

void push_string(lua_State *L, std::string_view s) {
  lua_pushlstring(L, s.data(), s.size());
}

// The string argument at `idx` with all its bytes (a path may hold a NUL); raises the
// usual argument error for anything else.
std::string checked_string(lua_State *L, int idx) {
  std::size_t len = 0;
  const char *s = luaL_checklstring(L, idx, &len);
  return {s, len};
}

// ---------------------------------------------------------------------------

int files_spoof(lua_State *L) {
  return guarded(L, [&] {
    int contents_idx = 2;
    if (lua_isnoneornil(L, 2) || (lua_isboolean(L, 2) && !lua_toboolean(L, 2))) {
      contents_idx = 1;
      luaL_checkstring(L, 1);
      lua_getfield(L, upvalue(kCounter), "n");  // [..., n]
      lua_Integer n = lua_tointeger(L, -1);
      lua_pop(L, 1);  // [...]
      lua_pushinteger(L, n + 1);
      lua_setfield(L, upvalue(kCounter), "n");
      std::string name = "<anonymous file #" + std::to_string(n) + ">";
      lua_settop(L, 1);      // [contents]
      push_string(L, name);  // [contents, name]
      lua_insert(L, 1);      // [name, contents]
    } else {
      luaL_checkstring(L, 1);
      luaL_checkstring(L, contents_idx);
      lua_settop(L, 2);  // [name, contents]
    }
    lua_pushvalue(L, 1);              // [name, contents, name]
    lua_pushvalue(L, 2);              // [name, contents, name, contents]
    lua_rawset(L, upvalue(kMemory));  // [name, contents]
    lua_pushvalue(L, 1);              // [name, contents, name]
    return 1;
  });
}

// Pushes what Files.read gives for the name on top of the stack, above it: its
// in-memory contents, standard input for "stdin" and "-", or the file's bytes; false
// (nothing pushed) when none of these is there.
bool push_read(lua_State *L) {
  int name_idx = lua_gettop(L);
  push_memory(L, name_idx);  // [..., name, contents?]
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);  // [..., name]
  std::size_t len = 0;
  const char *bytes = lua_tolstring(L, name_idx, &len);
  std::string name(bytes, len);
  if (is_stdin_name(name)) {
    // Read once, shared by both names, so "-" after "stdin" sees the same text.
    push_string(L, orvek::fs::read_standard_input());  // [..., name, text]
    for (const char *alias : {"stdin", "-"}) {
      lua_pushstring(L, alias);         // [..., name, text, alias]
      lua_pushvalue(L, -2);             // [..., name, text, alias, text]
      lua_rawset(L, upvalue(kMemory));  // [..., name, text]
    }
    return true;
  }
  // The file is read into memory from the VM's allocator (see ReadMemory); the
  // scope outlives the buffer.
  orvek::fs::ReadMemory memory{};
  memory.allocate = lua_getallocf(L, &memory.ud);
  orvek::fs::ReadMemoryScope scope(&memory);
  auto contents = orvek::fs::read_file(name);
  if (!contents) return false;
  push_string(L, {contents->data(), contents->size()});  // [..., name, contents]
  return true;
}

int files_read(lua_State *L) {
  return guarded(L, [&] {
    checked_string(L, 1);
    lua_settop(L, 1);
    return push_read(L) ? 1 : 0;  // [name, contents]
  });
}

int files_exists(lua_State *L) {
  return guarded(L, [&] {
    std::string path = checked_string(L, 1);
    lua_settop(L, 1);
    push_memory(L, 1);  // [path, contents?]
    bool found = !lua_isnil(L, -1) || is_stdin_name(path);
    if (!found) {
      auto kind = orvek::fs::path_info(path).kind;
      found = kind == orvek::fs::Kind::regular || kind == orvek::fs::Kind::directory;
    }
    lua_pushboolean(L, found);
    return 1;
  });
}

// ---------------------------------------------------------------------------
// Listing. A directory is not entered again while it is being listed: a symbolic
// link that points back up its own tree would otherwise recurse without end. Only
// the directories on the way down count; a link to a directory beside it is no
// cycle and lists that directory's files under the link's path too.

using Visited = std::set<orvek::fs::DirectoryId>;

void push_single(lua_State *L, const std::string &path) {
  lua_createtable(L, 1, 0);  // [..., list]
  push_string(L, path);      // [..., list, path]
  lua_rawseti(L, -2, 1);     // [..., list]
}

// Pushes the listing of `path` (a list of paths, or false); caches lists.
void push_listing(lua_State *L, const std::string &path, Visited &visited) {
  luaL_checkstack(L, 8, "directory tree too deep");
  push_string(L, path);               // [..., path]
  lua_rawget(L, upvalue(kListings));  // [..., cached?]
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);  // [...]

  push_string(L, path);             // [..., path]
  lua_rawget(L, upvalue(kMemory));  // [..., contents?]
  bool in_memory = !lua_isnil(L, -1);
  lua_pop(L, 1);  // [...]

  if (in_memory || is_stdin_name(path)) {
    push_single(L, path);  // [..., list]
  } else {
    auto info = orvek::fs::path_info(path);
    switch (info.kind) {
      case orvek::fs::Kind::regular:
      case orvek::fs::Kind::character_device:
        push_single(L, path);  // [..., list]
        break;
      case orvek::fs::Kind::directory: {
        if (!visited.insert(info.id).second) {
          lua_pushboolean(L, 0);  // [..., false]: a link back up the walk
          return;
        }
        // Leaves the set of directories being listed on the way out, errors included.
        struct Leave {
          Visited &set;
          orvek::fs::DirectoryId id;
          ~Leave() { set.erase(id); }
        } leave{visited, info.id};
        auto entries = orvek::fs::directory_entries(path);
        if (!entries) {
          lua_pushboolean(L, 0);  // [..., false]: unreadable directory
          break;
        }
        lua_newtable(L);  // [..., list]
        int list = lua_gettop(L);
        int n = 0;
        for (const std::string &entry : *entries) {
          std::string child = path;
          child += '/';
          child += entry;
          push_listing(L, child, visited);  // [..., list, sub]
          if (lua_istable(L, -1)) {
            auto count = static_cast<int>(lua_objlen(L, -1));
            for (int i = 1; i <= count; ++i) {
              lua_rawgeti(L, -1, i);      // [..., list, sub, path_i]
              lua_rawseti(L, list, ++n);  // [..., list, sub]
            }
          }
          lua_pop(L, 1);  // [..., list]
        }
        break;
      }
      default:
        lua_pushboolean(L, 0);  // [..., false]
        break;
    }
  }

  if (lua_istable(L, -1)) {
    auto count = static_cast<int>(lua_objlen(L, -1));
    for (int i = 1; i <= count; ++i) {
      lua_rawgeti(L, -1, i);  // [..., list, p]
      std::size_t len = 0;
      const char *p = lua_tolstring(L, -1, &len);
      if (len >= 2 && p[0] == '.' && p[1] == '/') {
        lua_pushlstring(L, p + 2, len - 2);  // [..., list, p, stripped]
        lua_rawseti(L, -3, i);               // [..., list, p]
      }
      lua_pop(L, 1);  // [..., list]
    }
  }
  push_string(L, path);               // [..., listing, path]
  lua_pushvalue(L, -2);               // [..., listing, path, listing]
  lua_rawset(L, upvalue(kListings));  // [..., listing]
}

int files_list(lua_State *L) {
  return guarded(L, [&] {
    Visited visited;
    push_listing(L, checked_string(L, 1), visited);  // [path, listing]
    return 1;
  });
}

// Files.names_in(dir) -> a set of the entry names of `dir` (name -> true), nil when
// no such directory exists, false when its names cannot rule anything out (it
// cannot be listed, holds very many entries, or names compare without case). A
// search that tries many names in the same directories asks once instead of
// trying each path.
constexpr std::size_t kNamesInLimit = 512;

// How a directory that does not exist is pushed: nil for programs, 0 in the cache of
// listings, where nil means "not listed yet".
enum class MissingAs { nil, zero };

// Pushes a listing as Files.names_in gives it: a set of names, or false when its
// names rule nothing out, or the missing value.
void push_listing(lua_State *L, const orvek::fs::Listing &listing, MissingAs missing) {
  switch (listing.status) {
    case orvek::fs::Listing::Status::missing:
      if (missing == MissingAs::zero) {
        lua_pushinteger(L, 0);
      } else {
        lua_pushnil(L);
      }
      break;
    case orvek::fs::Listing::Status::unknown:
      lua_pushboolean(L, 0);
      break;
    case orvek::fs::Listing::Status::listed:
      lua_createtable(L, 0, static_cast<int>(listing.names.size()));
      for (const std::string &name : listing.names) {
        push_string(L, name);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
      }
      break;
  }
}

int files_names_in(lua_State *L) {
  return guarded(L, [&] {
    push_listing(L, orvek::fs::list_directory(checked_string(L, 1), kNamesInLimit), MissingAs::nil);
    return 1;
  });
}

// Pushes the names of directory `dir` as Files.names_in gives them (a set, false, or
// 0 for no such directory), listed once for the life of the VM.
void push_name_set(lua_State *L, std::string_view dir) {
  push_string(L, dir);                // [..., dir]
  lua_rawget(L, upvalue(kNameSets));  // [..., set?]
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);  // [...]
  auto listing = orvek::fs::list_directory(std::string(dir), kNamesInLimit);
  push_listing(L, listing, MissingAs::zero);
  push_string(L, dir);                // [..., set, dir]
  lua_pushvalue(L, -2);               // [..., set, dir, set]
  lua_rawset(L, upvalue(kNameSets));  // [..., set]
}

// Whether `candidate`, which lies in `dir` after its first `skip` bytes, may exist: a
// listing of `dir` rules out every name it does not hold.
bool may_exist(lua_State *L, std::string_view candidate, std::string_view dir, std::size_t skip) {
  push_name_set(L, dir);  // [..., set]
  bool may = false;
  if (lua_isnumber(L, -1)) {
    may = false;  // no such directory
  } else if (!lua_istable(L, -1)) {
    may = true;  // its names rule nothing out
  } else {
    std::string_view rest = skip <= candidate.size() ? candidate.substr(skip) : std::string_view();
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.empty() || first == "." || first == "..") {
      may = true;
    } else {
      push_string(L, first);  // [..., set, first]
      lua_rawget(L, -2);      // [..., set, listed?]
      may = lua_toboolean(L, -1) != 0 && lua_isboolean(L, -1);
      lua_pop(L, 1);  // [..., set]
    }
  }
  lua_pop(L, 1);  // [...]
  return may;
}

// The templates of the path read_on_path was last given (their views point into the
// copy kept here): the seven grammars are looked for along one path, and cutting it
// again for each name was half the cost of the calls.
const std::vector<orvek::search_path::Template> &templates_of(std::string_view path) {
  static std::string last_path;
  static std::vector<orvek::search_path::Template> last_templates;
  static bool cut = false;
  if (!cut || path != last_path) {
    cut = false;
    last_path.assign(path.data(), path.size());
    last_templates = orvek::search_path::templates(last_path);
    cut = true;
  }
  return last_templates;
}

// Files.read_on_path(path, name) -> the text of the first file named by a template of
// the search path `path` (with `name` for every "?") that reads as Files.read reads,
// and that file's name; nothing when none does. As package.searchpath would find it,
// except that a name its directory's listing does not hold is not tried, and a file
// named twice is tried once. The seven grammars are looked for along the same
// templates, most of which name nothing.
int files_read_on_path(lua_State *L) {
  return guarded(L, [&] {
    std::string path = checked_string(L, 1);
    std::string name = checked_string(L, 2);
    lua_settop(L, 2);
    std::vector<std::string> tried;
    for (const auto &t : templates_of(path)) {
      std::string candidate(t.pieces.front());
      for (std::size_t i = 1; i < t.pieces.size(); ++i) candidate.append(name).append(t.pieces[i]);
      bool again = false;
      for (const std::string &before : tried) again = again || before == candidate;
      if (again) continue;
      tried.push_back(candidate);
      if (!may_exist(L, candidate, t.dir, t.skip)) continue;
      push_string(L, candidate);  // [path, name, candidate]
      if (push_read(L)) {         // [path, name, candidate, text]
        lua_insert(L, -2);        // [path, name, text, candidate]
        return 2;
      }
      lua_settop(L, 2);  // [path, name]
    }
    return 0;
  });
}

// Files.newer_than(a, b [, seconds]): true when both files exist and a was written
// after b, more than `seconds` (default 0) after it. The module loader uses it so
// that a precompiled .lua older than its source never wins.
int files_newer_than(lua_State *L) {
  return guarded(L, [&] {
    namespace stdfs = std::filesystem;
    std::error_code a_error, b_error;
    auto a = stdfs::last_write_time(stdfs::u8path(luaL_checkstring(L, 1)), a_error);
    auto b = stdfs::last_write_time(stdfs::u8path(luaL_checkstring(L, 2)), b_error);
    const double margin = luaL_optnumber(L, 3, 0);
    bool newer = !a_error && !b_error && a > b;
    if (newer && margin > 0) newer = std::chrono::duration<double>(a - b).count() > margin;
    lua_pushboolean(L, newer);
    return 1;
  });
}

// Files.link_target(path): the file a symbolic link at `path` leads to, through a
// chain of links, or `path` itself when it is no link (or a link that leads nowhere).
// A tool that rewrites a file through a temporary renames it over this name, so a
// link stays a link and the file it names gets the new text.
int files_link_target(lua_State *L) {
  return guarded(L, [&] {
    namespace stdfs = std::filesystem;
    std::error_code error;
    auto path = stdfs::u8path(luaL_checkstring(L, 1));
    if (stdfs::is_symlink(stdfs::symlink_status(path, error)) && !error) {
      auto target = stdfs::canonical(path, error);
      if (!error) {
        push_string(L, target.u8string());
        return 1;
      }
    }
    lua_pushvalue(L, 1);
    return 1;
  });
}

// Files.copy_permissions(from, to): gives `to` the permission bits of `from`, so a
// file rewritten through a temporary keeps them (a script stays executable).
// Returns true, or nil and the reason.
int files_copy_permissions(lua_State *L) {
  return guarded(L, [&] {
    namespace stdfs = std::filesystem;
    std::error_code error;
    auto from = stdfs::u8path(luaL_checkstring(L, 1));
    auto to = stdfs::u8path(luaL_checkstring(L, 2));
    auto status = stdfs::status(from, error);
    if (!error) stdfs::permissions(to, status.permissions(), stdfs::perm_options::replace, error);
    if (!error) {
      lua_pushboolean(L, 1);
      return 1;
    }
    lua_pushnil(L);
    push_string(L, error.message());
    return 2;
  });
}

int files_make_directory(lua_State *L) {
  return guarded(L, [&] {
    auto failure = orvek::fs::make_directory(checked_string(L, 1));
    if (!failure) {
      lua_pushboolean(L, 1);
      return 1;
    }
    lua_pushnil(L);            // [path, nil]
    push_string(L, *failure);  // [path, nil, message]
    return 2;
  });
}

// ---------------------------------------------------------------------------
// Line tables, cached per distinct text (equal texts share an entry).

// Replaces argument 1 by its text and pushes that text's line-start list.
std::string_view push_line_starts(lua_State *L) {
  luaL_checkany(L, 1);
  std::string_view text = to_text(L, 1);
  lua_pushvalue(L, 1);                  // [..., text]
  lua_rawget(L, upvalue(kLineStarts));  // [..., starts?]
  if (lua_istable(L, -1)) return text;
  lua_pop(L, 1);  // [...]
  auto starts = orvek::lines::line_starts(text);
  lua_createtable(L, static_cast<int>(starts.size()), 0);  // [..., starts]
  int i = 0;
  for (std::size_t start : starts) {
    lua_pushinteger(L, static_cast<lua_Integer>(start));  // [..., starts, start]
    lua_rawseti(L, -2, ++i);                              // [..., starts]
  }
  lua_pushvalue(L, 1);                  // [..., starts, text]
  lua_pushvalue(L, -2);                 // [..., starts, text, starts]
  lua_rawset(L, upvalue(kLineStarts));  // [..., starts]
  return text;
}

// Start of line i in the list at `idx` (1 <= i <= its length).
std::size_t start_at(lua_State *L, int idx, std::size_t i) {
  lua_rawgeti(L, idx, static_cast<int>(i));  // [..., start]
  auto start = static_cast<std::size_t>(lua_tointeger(L, -1));
  lua_pop(L, 1);  // [...]
  return start;
}

int files_get_line_starts(lua_State *L) {
  return guarded(L, [&] {
    lua_settop(L, 1);
    push_line_starts(L);  // [text, starts]
    return 1;
  });
}

int files_get_line_number(lua_State *L) {
  return guarded(L, [&] {
    lua_Number pos = luaL_checknumber(L, 2);
    lua_settop(L, 2);
    push_line_starts(L);  // [text, pos, starts]
    int starts = lua_gettop(L);
    std::size_t count = lua_objlen(L, starts);
    std::size_t line = orvek::lines::line_number(
        count, pos, [&](std::size_t i) { return start_at(L, starts, i); });
    lua_pushinteger(L, static_cast<lua_Integer>(line));
    return 1;
  });
}

// The bytes of line n without its final line break: from the start of line n to the
// start of line n + 1, less the break. The last line has no line after it, so it gives
// nothing, as a line past the end does (for a text ending in a line break that last
// line is the empty one after it).
int files_get_line(lua_State *L) {
  return guarded(L, [&] {
    lua_Integer n = luaL_checkinteger(L, 2);
    lua_settop(L, 2);
    std::string_view text = push_line_starts(L);  // [text, n, starts]
    int starts = lua_gettop(L);
    std::size_t count = lua_objlen(L, starts);
    if (n < 1 || static_cast<unsigned long long>(n) >= count) return 0;
    auto span = orvek::lines::line_span(count, n, text.size(),
                                        [&](std::size_t i) { return start_at(L, starts, i); });
    if (!span) return 0;
    push_string(L, text.substr(span->first, span->second));  // [text, n, starts, line]
    return 1;
  });
}

// Files.path_templates(path) -> the templates of a search path, in order: for each,
// {pieces = its text cut at every "?", dir = the directory its text before the first
// "?" names, skip = where the "/" ending that directory is (0: none)}.
int files_path_templates(lua_State *L) {
  return guarded(L, [&] {
    std::size_t len = 0;
    const char *path = luaL_checklstring(L, 1, &len);
    auto templates = orvek::search_path::templates({path, len});
    lua_createtable(L, static_cast<int>(templates.size()), 0);  // [path, list]
    int i = 0;
    for (const auto &t : templates) {
      lua_createtable(L, 0, 3);  // [path, list, template]
      lua_createtable(L, static_cast<int>(t.pieces.size()), 0);
      int j = 0;
      for (std::string_view piece : t.pieces) {
        push_string(L, piece);
        lua_rawseti(L, -2, ++j);
      }
      lua_setfield(L, -2, "pieces");
      push_string(L, t.dir);
      lua_setfield(L, -2, "dir");
      lua_pushinteger(L, static_cast<lua_Integer>(t.skip));
      lua_setfield(L, -2, "skip");
      lua_rawseti(L, -2, ++i);  // [path, list]
    }
    return 1;
  });
}

// Files.grammar_path(module path) -> the path the grammar files are searched along
// (see search_path::grammar_path).
int files_grammar_path(lua_State *L) {
  return guarded(L, [&] {
    std::size_t len = 0;
    const char *path = luaL_checklstring(L, 1, &len);
    push_string(L, orvek::search_path::grammar_path({path, len}));
    return 1;
  });
}

// clang-format off
const luaL_Reg kFilesFunctions[] = {
    {"spoof",           files_spoof},
    {"read",            files_read},
    {"exists",          files_exists},
    {"list",            files_list},
    {"make_directory",  files_make_directory},
    {"newer_than",      files_newer_than},
    {"names_in",        files_names_in},
    {"copy_permissions", files_copy_permissions},
    {"link_target",     files_link_target},
    {"get_line_starts", files_get_line_starts},
    {"get_line_number", files_get_line_number},
    {"get_line",        files_get_line},
    {"path_templates",  files_path_templates},
    {"grammar_path",    files_grammar_path},
    {"read_on_path",    files_read_on_path},
    {nullptr,           nullptr},
};
// clang-format on

}  // namespace

extern "C" int luaopen_files(lua_State *L) {
  lua_newtable(L);  // [Files]
  lua_newtable(L);  // [Files, memory]
  lua_newtable(L);  // [Files, memory, listings]
  lua_newtable(L);  // [Files, memory, listings, line_starts]
  lua_newtable(L);  // [Files, memory, listings, line_starts, counter]
  lua_pushinteger(L, 0);
  lua_setfield(L, -2, "n");
  lua_newtable(L);  // [Files, memory, listings, line_starts, counter, name_sets]
  luaL_setfuncs(L, kFilesFunctions, 5);  // [Files]
  return 1;
}
