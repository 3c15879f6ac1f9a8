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

// Beyond this many removed and added lines the changed middle is given as all its old lines
// removed and all its new ones added: the search below keeps about edits²/2 numbers.
constexpr size_t kMaxEdits = 2000;

// A shortest edit script (Myers' greedy search) of the middle a[lo, n) to b[lo, m), appended to
// ops; removals come before additions within each run of changes, as diff(1) writes them.
void middleScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                  size_t lo, size_t n, size_t m, std::vector<Op>& ops) {
  const long N = static_cast<long>(n - lo), M = static_cast<long>(m - lo);
  auto A = [&](long x) { return a[lo + static_cast<size_t>(x)]; };
  auto B = [&](long y) { return b[lo + static_cast<size_t>(y)]; };
  // x reached on diagonal k = x - y after d edits: v[d][(k + d) / 2].
  std::vector<std::vector<long>> v;
  auto at = [&](long d, long k) {
    return v[static_cast<size_t>(d)][static_cast<size_t>((k + d) / 2)];
  };
  // Whether the d-th edit onto diagonal k was an addition (coming from diagonal k + 1).
  auto added = [&](long d, long k) {
    return k == -d || (k != d && at(d - 1, k - 1) < at(d - 1, k + 1));
  };
  long D = -1;
  for (long d = 0; d <= N + M && static_cast<size_t>(d) <= kMaxEdits && D < 0; ++d) {
    v.emplace_back(static_cast<size_t>(d + 1));
    for (long k = -d; k <= d; k += 2) {
      long x = d == 0 ? 0 : added(d, k) ? at(d - 1, k + 1) : at(d - 1, k - 1) + 1;
      while (x < N && x - k < M && A(x) == B(x - k)) ++x;
      v.back()[static_cast<size_t>((k + d) / 2)] = x;
      if (x >= N && x - k >= M) D = d;
    }
  }
  std::vector<Op> rev;  // the script from the end backwards
  if (D < 0) {
    for (long y = M; y-- > 0;) rev.push_back({'+', B(y)});
    for (long x = N; x-- > 0;) rev.push_back({'-', A(x)});
  } else {
    long x = N, y = M;
    for (long d = D; d >= 0; --d) {
      const long k = x - y;
      const bool add = d > 0 && added(d, k);
      const long start = d == 0 ? 0 : add ? at(d - 1, k + 1) : at(d - 1, k - 1) + 1;
      for (; x > start; --x, --y) rev.push_back({' ', A(x - 1)});
      if (d == 0) break;
      if (add) {
        rev.push_back({'+', B(--y)});
      } else {
        rev.push_back({'-', A(--x)});
      }
    }
  }
  // Forwards, each run of changes as its removals then its additions.
  for (size_t i = rev.size(); i > 0;) {
    if (rev[i - 1].kind == ' ') {
      ops.push_back(rev[--i]);
      continue;
    }
    size_t j = i;
    while (j > 0 && rev[j - 1].kind != ' ') --j;
    for (char kind : {'-', '+'})
      for (size_t c = i; c > j; --c)
        if (rev[c - 1].kind == kind) ops.push_back(rev[c - 1]);
    i = j;
  }
}

std::vector<Op> editScript(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b) {
  size_t lo = 0, n = a.size(), m = b.size();
  while (lo < n && lo < m && a[lo] == b[lo]) ++lo;
  size_t tail = 0;
  while (n - tail > lo && m - tail > lo && a[n - 1 - tail] == b[m - 1 - tail]) ++tail;
  std::vector<Op> ops;
  for (size_t i = 0; i < lo; ++i) ops.push_back({' ', a[i]});
  middleScript(a, b, lo, n - tail, m - tail, ops);
  for (size_t i = n - tail; i < n; ++i) ops.push_back({' ', a[i]});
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
