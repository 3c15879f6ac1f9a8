#include "ctk/runtime_config_diff.hpp"

#include <algorithm>
#include <vector>

namespace jcr::ctk {
namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

struct Op {
  char kind;  // ' ', '-' or '+'
  std::string_view line;
};

// The edit script of a longest common subsequence; configuration files are small enough for the
// quadratic table.
std::vector<Op> editScript(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<unsigned> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> unsigned& { return lcs[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  std::vector<Op> ops;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ops.push_back({' ', a[i++]});
      ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      ops.push_back({'-', a[i++]});  // removals before additions, as diff(1) writes them
    } else {
      ops.push_back({'+', b[j++]});
    }
  }
  return ops;
}

}  // namespace

std::string unifiedDiff(std::string_view before, std::string_view after, std::string_view fromName,
                        std::string_view toName) {
  if (before == after) return {};
  const std::vector<Op> ops = editScript(splitLines(before), splitLines(after));
  constexpr size_t kContext = 3;
  std::string out = "--- " + std::string(fromName) + "\n+++ " + std::string(toName) + "\n";
  size_t k = 0;
  size_t oldLine = 0, newLine = 0;  // lines of each side before ops[k]
  while (k < ops.size()) {
    // The next change, and the hunk around it: changes closer than twice the context join it.
    size_t first = k;
    while (first < ops.size() && ops[first].kind == ' ') ++first;
    if (first == ops.size()) break;
    size_t last = first;
    for (size_t c = first; c < ops.size(); ++c) {
      if (ops[c].kind == ' ') continue;
      if (c > last + 2 * kContext) break;
      last = c;
    }
    size_t begin = first - std::min(first - k, kContext);
    size_t end = std::min(ops.size(), last + kContext + 1);
    for (; k < begin; ++k) ++oldLine, ++newLine;
    size_t oldCount = 0, newCount = 0;
    std::string body;
    for (size_t c = begin; c < end; ++c) {
      if (ops[c].kind != '+') ++oldCount;
      if (ops[c].kind != '-') ++newCount;
      body += ops[c].kind;
      body += ops[c].line;
      body += '\n';
    }
    out += "@@ -" + std::to_string(oldCount ? oldLine + 1 : oldLine) + "," +
           std::to_string(oldCount) + " +" + std::to_string(newCount ? newLine + 1 : newLine) +
           "," + std::to_string(newCount) + " @@\n" + body;
    oldLine += oldCount;
    newLine += newCount;
    k = end;
  }
  return out;
}

}  // namespace jcr::ctk
