// windows.credentialSpec: the tree's writing as compact text and the number forms (see
// credspec.hpp for why it is a tree). Golden cases: credspec-numbers, all-members-reversed.
#include "core/oci/credspec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/base/text.hpp"

namespace oci::detail {

namespace {

void writeNode(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      out += "null";
      break;
    case Node::Kind::Bool:
      out += n.boolean ? "true" : "false";
      break;
    case Node::Kind::Number:
      appendNumber(out, n.number);
      break;
    case Node::Kind::String:
      jcr::appendJsonString(out, n.string, jcr::JsonEscapes::All);
      break;
    case Node::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out.push_back(',');
        writeNode(out, n.items[i]);
      }
      out.push_back(']');
      break;
    case Node::Kind::Object:
      out.push_back('{');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out.push_back(',');
        jcr::appendJsonString(out, n.keys[i], jcr::JsonEscapes::All);
        out.push_back(':');
        writeNode(out, n.items[i]);
      }
      out.push_back('}');
      break;
  }
}

// The shortest decimal digits d1 d2 ... dn and exponent e with d1.d2...dn x 10^e reading back
// as x (x finite and not negative).
struct Shortest {
  std::string digits;
  int exponent = 0;
};

// Whether digits and exponent read back as x.
bool readsBackAs(const Shortest& s, double x) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c.%se%d", s.digits[0], s.digits.c_str() + 1, s.exponent);
  return std::strtod(buf, nullptr) == x;
}

Shortest shortest(double x) {
  // The first precision whose correctly rounded digits read back as x. At a power of two the
  // values that read back as x reach twice as far above it as below it, so when the rounded
  // digits fall short below, the next digits up (one unit more in the last place) may still
  // read back: that is the nearest candidate of this length that does. (printf and strtod come
  // from the C library; the C++ library's floating-point to_chars would pull in libm.)
  Shortest s;
  for (int precision = 0; precision < 17; ++precision) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*e", precision, x);
    std::string_view sci(buf);
    size_t e = sci.find('e');
    s.digits.clear();
    for (char c : sci.substr(0, e))
      if (c != '.') s.digits.push_back(c);
    std::string_view exp = sci.substr(e + 1);
    std::from_chars(exp.data() + (exp.front() == '+'), exp.data() + exp.size(), s.exponent);
    if (readsBackAs(s, x)) return s;
    Shortest up = s;
    size_t i = up.digits.size();
    while (i > 0 && up.digits[i - 1] == '9') up.digits[--i] = '0';
    if (i == 0) {
      up.digits.insert(up.digits.begin(), '1');
      up.digits.pop_back();
      ++up.exponent;
    } else {
      ++up.digits[i - 1];
    }
    while (up.digits.size() > 1 && up.digits.back() == '0') up.digits.pop_back();
    if (readsBackAs(up, x)) return up;
  }
  return s;  // 17 significant digits always read back
}

}  // namespace

void AnyTree::finish() {
  target_->json.clear();
  writeNode(target_->json, root_);
  root_ = Node{};
}

void sortMembers(Node& object) {
  std::vector<size_t> order(object.keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return object.keys[x] < object.keys[y]; });
  std::vector<std::string> keys;
  std::vector<Node> items;
  for (size_t i = 0; i < order.size(); ++i) {
    size_t j = order[i];
    if (i + 1 < order.size() && object.keys[order[i + 1]] == object.keys[j]) continue;
    keys.push_back(std::move(object.keys[j]));
    items.push_back(std::move(object.items[j]));
  }
  object.keys = std::move(keys);
  object.items = std::move(items);
}

std::optional<double> parseDouble(const std::string& text) {
  // strtod rounds correctly; an underflow reads as zero (keeping its sign), an overflow is
  // an error. (std::from_chars for double would pull in libm.)
  double x = std::strtod(text.c_str(), nullptr);
  if (std::isinf(x)) return std::nullopt;
  return x;
}

void appendNumber(std::string& out, double x) {
  if (!std::isfinite(x)) {  // not JSON; the decoder never produces these
    out.append("null");
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  double magnitude = std::fabs(x);
  Shortest s = shortest(magnitude);
  const std::string& digits = s.digits;
  int exponent = s.exponent;
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    // At least two exponent digits, except that a single-digit negative one drops the zero.
    int a = exponent < 0 ? -exponent : exponent;
    if (a < 10 && exponent >= 0) out.push_back('0');
    out.append(std::to_string(a));
    return;
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
    out.append(digits);
    out.append(exponent + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, exponent + 1);
    out.push_back('.');
    out.append(digits, exponent + 1);
  }
}

}  // namespace oci::detail
