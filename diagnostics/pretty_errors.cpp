// Layout of the error box (see pretty_errors.hpp).
#include "pretty_errors.hpp"

#include <algorithm>
#include <vector>

#include "line_table.hpp"

namespace orvek::pretty {
namespace {

// Inserted text is not scanned again, so `to` may itself contain `from`; the box relies on this
// when it replaces a line feed with a line feed plus an escape.
std::string replace_all(std::string_view s, char from, std::string_view to) {
  std::string out;
  for (char ch : s) {
    if (ch == from) {
      out += to;
    } else {
      out += ch;
    }
  }
  return out;
}

// Yields one more piece than there are line feeds, so an empty text gives one empty row. The
// pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = s.find('\n', from);
    if (at == std::string_view::npos) {
      lines.push_back(s.substr(from));
      return lines;
    }
    lines.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// Byte substring by 1-based inclusive positions, clamped to the text like the VM's sub.
std::string_view sub(std::string_view s, long long first, long long last) {
  first = std::max(first, 1LL);
  last = std::min(last, static_cast<long long>(s.size()));
  if (first > last) return {};
  return s.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1));
}

// Holds references to the record and the painter, so it must not outlive either; format_error uses
// it only as a temporary.
class Layout {
 public:
  Layout(const ErrorRecord &r, const Painter &p)
      : r_(r), p_(p), starts_(lines::line_starts(r.source)) {}

  std::string build();

 private:
  std::string color(std::string_view spec, std::string_view text) const {
    std::string t(text);
    return p_.color(spec, &t);
  }
  std::string bare(std::string_view spec) const { return p_.color(spec, nullptr); }

  long long line_count() const { return static_cast<long long>(starts_.size()); }
  bool has_line(long long i) const { return i >= 1 && i <= line_count(); }
  // The line must exist: the optional is dereferenced unchecked, so callers test has_line first or
  // pass a number from line_at.
  std::string_view line(long long i) const { return *lines::line_text(r_.source, starts_, i); }
  long long start_of(long long i) const {
    return static_cast<long long>(starts_[static_cast<std::size_t>(i - 1)]);
  }
  long long line_at(long long pos) const {
    auto n = static_cast<long long>(lines::line_number(starts_, static_cast<double>(pos)));
    return std::max(n, 1LL);
  }

  std::string gutter(long long i) const {
    std::string num = std::to_string(i);
    std::string g = " ";
    if (num.size() < digits_) g.append(digits_ - num.size(), ' ');
    return g + num + "|";
  }
  std::string plain_line(long long i) const {
    return "\n" + color("dim", gutter(i)) + std::string(line(i));
  }
  std::string box() const;

  const ErrorRecord &r_;
  const Painter &p_;
  std::vector<std::size_t> starts_;
  // Set in build() before the first gutter is drawn.
  std::size_t digits_ = 1;
};

std::string Layout::box() const {
  // Every row of the box ends in a reset, so each line feed from wrapping must be followed by the
  // bare escape, or the next row would lose its colour.
  const std::string bow = bare("black on white");
  std::string text =
      color("black on white", " " + replace_all(p_.wrap(r_.error), '\n', "\n" + bow + " "));
  if (r_.hint) {
    const std::string ibow = bare("italic black on white");
    text += "\n" + color("italic black on white",
                         replace_all(p_.wrap(" Suggestion: " + *r_.hint), '\n', "\n" + ibow + " "));
  }
  // The rows are views into `text`, which must not change from here on.
  auto rows = split_lines(text);
  std::size_t width = 0;
  for (auto row : rows) {
    if (!row.empty()) width = std::max(width, visible_width(row));
  }
  const std::string reset = bare("reset");
  std::string filled;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) filled += "\n";
    filled += rows[i];
    // Pads by visible width, so escapes do not count: rows of 12 and 9 get 0 and 3 spaces, then
    // one more each as the right margin.
    filled.append(width - std::min(width, visible_width(rows[i])), ' ');
    filled += " " + reset;
  }
  return filled;
}

std::string Layout::build() {
  const long long size = static_cast<long long>(r_.source.size());
  // One past the end is allowed, for an error at the end of the text; an empty source therefore
  // accepts only start 1.
  if (r_.start < 1 || r_.start > size + 1) {
    throw BadRecord("error record: start " + std::to_string(r_.start) +
                    " lies outside the source text (1 to " + std::to_string(size + 1) + ")");
  }
  const long long n = line_at(r_.start);
  const std::string_view text = line(n);
  const long long len = static_cast<long long>(text.size());
  const long long c = r_.start - start_of(n) + 1;
  const long long w = std::max(0LL, std::min(r_.stop - r_.start, len - c + 1));
  const bool line_end_marker = c > len;
  digits_ = std::to_string(n + r_.context).size();

  long long m = n;
  long long e = 0;
  // A stop further beyond the text leaves m at n, so only the first line is highlighted. The max
  // does the same for a stop on an earlier line.
  if (r_.stop <= size + 1) {
    m = std::max(line_at(r_.stop), n);
    e = r_.stop - start_of(m) + 1;
  }

  std::string out =
      color("bold red", r_.title) +
      color("red", " at " + r_.filename + ":" + std::to_string(n) + "," + std::to_string(c));
  if (!p_.colors_on) out += "\n";

  // Only lines that exist are shown, so the walks are kept to the text's lines: a
  // huge context would otherwise count through numbers no line has.
  for (long long i = std::max(n - r_.context, 1LL); i <= n - 1; ++i) {
    if (has_line(i)) out += plain_line(i);
  }

  std::string highlighted(sub(text, c, c + w - 1));
  // At the end of a line there is no byte to colour, so a single space makes the place visible; w
  // is 0 then and no carets follow.
  if (line_end_marker) highlighted += " ";
  out += "\n" + color("dim", gutter(n)) + std::string(sub(text, 1, c - 1)) +
         color("black on red", highlighted) + std::string(sub(text, c + w, len));

  if (m == n) {
    out +=
        "\n" +
        std::string(
            static_cast<std::size_t>(std::max(0LL, c + static_cast<long long>(digits_) + 1)), ' ') +
        std::string(static_cast<std::size_t>(w), '^');
  } else {
    for (long long i = n + 1; i <= m; ++i) {
      if (has_line(i)) {
        std::string_view li = line(i);
        out += "\n" + color("dim", gutter(i));
        if (i < m) {
          out += color("black on red", li);
        } else {
          // `e` is the column just after the span, so a stop at the very start of line m
          // highlights nothing on it.
          out += color("black on red", sub(li, 1, e - 1)) +
                 std::string(sub(li, e, static_cast<long long>(li.size())));
        }
      }
      // Tested after the line is printed, so a long span shows its first line and seven more
      // before the dots.
      if (i > n + 6) {
        out += "\n       ...\n";
        break;
      }
    }
  }

  out += "\n " + replace_all(box(), '\n', "\n ");
  if (!p_.colors_on) out += "\n";

  // Context resumes after the span's last line m, even when the span itself was cut short above.
  for (long long i = m + 1; i <= std::min(m + r_.context, line_count()); ++i) {
    if (has_line(i)) out += plain_line(i);
  }
  if (!p_.colors_on) out += "\n";
  return out;
}

}  // namespace

std::size_t visible_width(std::string_view s) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      // Only a complete escape is skipped; an unfinished "\x1b[31" counts as 4. The width is in
      // bytes, so a multi-byte character counts more than once.
      if (j < s.size() && s[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    ++width;
    ++i;
  }
  return width;
}

std::string format_error(const ErrorRecord &record, const Painter &painter) {
  return Layout(record, painter).build();
}

}  // namespace orvek::pretty
