// Unified diffs of two texts, computed here rather than by `git diff`, so that no diff driver or
// textconv program of the repository ever runs.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/utf8.hpp"
#include "features/workspace/git.hpp"

namespace pelorin::workspace {

namespace {

constexpr std::size_t kLineLimit = 8000;

// Lines with their newline, so that a last line without one differs from the same text with one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

struct Op {
  char kind;  // ' ', '-', '+'
  std::size_t old_index;  // the old line (for ' ' and '-'), else the old lines before it
  std::size_t new_index;
};

std::vector<Op> edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;
  // Longest common subsequence of the middle, from the end, so the walk below goes forward.
  std::vector<std::uint16_t> table((n + 1) * (m + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = a[head + i] == b[head + j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                            : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<Op> ops;
  for (std::size_t k = 0; k < head; ++k) ops.push_back({' ', k, k});
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] == b[head + j]) {
      ops.push_back({' ', head + i, head + j});
      ++i;
      ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      ops.push_back({'-', head + i, head + j});  // removals before additions, as diff -u writes them
      ++i;
    } else {
      ops.push_back({'+', head + i, head + j});
      ++j;
    }
  }
  for (std::size_t k = 0; k < tail; ++k) ops.push_back({' ', head + n + k, head + m + k});
  return ops;
}

std::string range_text(std::size_t start, std::size_t count) {
  // An empty range names the line before it, as diff(1) writes it.
  std::string out = std::to_string(count == 0 ? start : start + 1);
  if (count != 1) out += "," + std::to_string(count);
  return out;
}

}  // namespace

std::string unified_hunks(std::string_view before, std::string_view after, int context) {
  const auto a = lines_of(before);
  const auto b = lines_of(after);
  const auto ops = edit_script(a, b);
  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind != ' ') changes.push_back(k);
  }
  std::string out;
  const auto width = static_cast<std::size_t>(context);
  std::size_t c = 0;
  while (c < changes.size()) {
    std::size_t last = c;
    while (last + 1 < changes.size() && changes[last + 1] - changes[last] - 1 <= 2 * width) ++last;
    const std::size_t from = changes[c] > width ? changes[c] - width : 0;
    const std::size_t to = std::min(ops.size(), changes[last] + width + 1);
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t k = from; k < to; ++k) {
      if (ops[k].kind != '+') ++old_count;
      if (ops[k].kind != '-') ++new_count;
    }
    out += "@@ -" + range_text(ops[from].old_index, old_count) + " +" + range_text(ops[from].new_index, new_count) +
           " @@\n";
    for (std::size_t k = from; k < to; ++k) {
      const std::string_view line = ops[k].kind == '+' ? b[ops[k].new_index] : a[ops[k].old_index];
      out += ops[k].kind;
      if (!line.empty() && line.back() == '\n') {
        out += line;
      } else {
        out += line;
        out += "\n\\ No newline at end of file\n";
      }
    }
    c = last + 1;
  }
  return out;
}

Json text_diff(const std::optional<std::string>& before, const std::optional<std::string>& after,
               const std::string& old_path, const std::string& path) {
  if (!before || !after) return {{"kind", "large"}};
  for (const std::string* side : {&*before, &*after}) {
    if (side->find('\0') != std::string::npos || !is_valid_utf8(*side)) return {{"kind", "binary"}};
  }
  const std::size_t lines = lines_of(*before).size() + lines_of(*after).size();
  if (lines > kLineLimit) return {{"kind", "large"}};
  const std::string hunks = unified_hunks(*before, *after);
  if (hunks.empty()) return {{"kind", "text"}, {"diff", ""}, {"metadataOnly", true}};
  return {{"kind", "text"},
          {"diff", "--- " + old_path + "\n+++ " + path + "\n" + hunks},
          {"metadataOnly", false}};
}

}  // namespace pelorin::workspace
