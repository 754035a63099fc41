// Search paths taken apart: the module search path ("./lib/?.lua;./lib/?/init.lua;...")
// as templates cut at their "?"s, and the grammar path derived from it. Start-up
// needs both once; done call by call in the VM they cost some 4% of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::search_path {

// One template of a path: its text cut at every "?" (one piece more than it has
// "?"s), and the directory its text before the first "?" names: the text before the
// last "/" there ("." when there is no "/", "/" when that text is empty), with the
// 1-based position of that "/" (0 when there is none).
struct Template {
  std::vector<std::string_view> pieces;
  std::string_view dir;
  std::size_t skip = 0;
};

// The texts between the ";"s of `path` that are not empty, in order.
inline std::vector<std::string_view> items(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t semi = path.find(';', from);
    if (semi == std::string_view::npos) semi = path.size();
    if (semi > from) out.push_back(path.substr(from, semi - from));
    from = semi + 1;
  }
  return out;
}

inline Template cut(std::string_view text) {
  Template t;
  std::size_t from = 0;
  for (;;) {
    std::size_t q = text.find('?', from);
    if (q == std::string_view::npos) break;
    t.pieces.push_back(text.substr(from, q - from));
    from = q + 1;
  }
  t.pieces.push_back(text.substr(from));
  std::size_t slash = t.pieces.front().rfind('/');
  if (slash == std::string_view::npos) {
    t.dir = ".";
  } else {
    t.dir = slash == 0 ? std::string_view("/") : text.substr(0, slash);
    t.skip = slash + 1;
  }
  return t;
}

// Every template of `path` (the views point into `path`).
inline std::vector<Template> templates(std::string_view path) {
  std::vector<Template> out;
  for (std::string_view item : items(path)) out.push_back(cut(item));
  return out;
}

// `s` with every `from` in it replaced by `to`, left to right.
inline std::string replaced(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = s.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(s.substr(at));
  return out;
}

// The text of `item` before the first "/" that a "?" follows with no "/" in between
// (the last "/" before the first "?" that has one before it); false when none.
inline bool search_dir(std::string_view item, std::string_view &dir) {
  std::size_t slash = std::string_view::npos;
  for (std::size_t i = 0; i < item.size(); ++i) {
    if (item[i] == '/') {
      slash = i;
    } else if (item[i] == '?' && slash != std::string_view::npos) {
      dir = item.substr(0, slash);
      return true;
    }
  }
  return false;
}

// The grammar path of a module search path: the module path with "lib/?.ovk" and
// "lib/?.lua" made "?.peg", then "<dir>/?.peg" for every directory the module path's
// templates search in (each once, in order), so that grammar files are found in lib/
// and in the installed package directory.
inline std::string grammar_path(std::string_view module_path) {
  std::string out = replaced(replaced(module_path, "lib/?.ovk", "?.peg"), "lib/?.lua", "?.peg");
  std::vector<std::string_view> seen;
  for (std::string_view item : items(module_path)) {
    std::string_view dir;
    if (!search_dir(item, dir) || dir.empty()) continue;
    bool known = false;
    for (std::string_view s : seen) known = known || s == dir;
    if (known) continue;
    seen.push_back(dir);
    out.append(";").append(dir).append("/?.peg");
  }
  return out;
}

}  // namespace orvek::search_path
