// The string and the string-keyed map of the model.
//
// Str holds its own bytes, or, when the decoder was asked to borrow, refers to the text it was
// decoded from: a config.json of thousands of annotations then costs no copy of each string.
// Copying an owned Str copies its bytes; copying a borrowed one copies the reference.
//
// Map keeps its entries in one list in ascending key order, a key at most once: the order the
// encoder writes them in, at a fraction of the memory of a tree.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oci {

class Str {
 public:
  Str() noexcept = default;
  Str(std::string_view s) { assign(s); }  // NOLINT: converts like std::string
  Str(const char* s) : Str(std::string_view(s)) {}
  Str(const std::string& s) : Str(std::string_view(s)) {}

  // A Str that refers to s without copying it; s must outlive it and every copy of it.
  static Str borrowed(std::string_view s) noexcept {
    Str r;
    if (!s.empty()) {
      r.data_ = s.data();
      r.size_ = s.size();
    }
    return r;
  }

  Str(const Str& other) {
    if (other.owned()) {
      assign(other.view());
    } else {
      data_ = other.data_;
      size_ = other.size_;
    }
  }
  Str(Str&& other) noexcept
      : data_(std::exchange(other.data_, kEmpty)), size_(std::exchange(other.size_, 0)) {}
  Str& operator=(const Str& other) {
    if (this != &other) *this = Str(other);
    return *this;
  }
  Str& operator=(Str&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, kEmpty);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Str() { release(); }

  std::string_view view() const noexcept { return {data_, size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_ & ~kOwned; }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const Str& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Str& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::ostream& operator<<(std::ostream& out, const Str& s) { return out << s.view(); }

 private:
  static constexpr size_t kOwned = size_t{1} << (sizeof(size_t) * 8 - 1);
  static constexpr const char* kEmpty = "";

  bool owned() const noexcept { return (size_ & kOwned) != 0; }
  void assign(std::string_view s) {
    if (s.empty()) return;
    char* copy = new char[s.size()];
    std::memcpy(copy, s.data(), s.size());
    data_ = copy;
    size_ = s.size() | kOwned;
  }
  void release() noexcept {
    if (owned()) delete[] data_;
    data_ = kEmpty;
    size_ = 0;
  }

  const char* data_ = kEmpty;
  size_t size_ = 0;  // the top bit: the bytes are this Str's own
};

template <class T>
class Map {
 public:
  using value_type = std::pair<Str, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  const_iterator find(std::string_view key) const {
    auto it = lowerBound(entries_, key);
    return it != end() && it->first == key ? it : end();
  }
  iterator find(std::string_view key) {
    auto it = lowerBound(entries_, key);
    return it != end() && it->first == key ? it : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  // The value of key, inserted as T() when absent.
  T& operator[](std::string_view key) {
    auto it = lowerBound(entries_, key);
    if (it == end() || it->first != key) it = entries_.emplace(it, Str(key), T());
    return it->second;
  }

  bool operator==(const Map&) const = default;

  // For the decoder: entries in input order, then put in order by restoreOrder().
  T& appendUnordered(Str key) { return entries_.emplace_back(std::move(key), T()).second; }
  const Str& lastKey() const { return entries_.back().first; }
  // Keys ascending; of a key given more than once, the last value stays.
  void restoreOrder() {
    auto less = [](const value_type& a, const value_type& b) { return a.first < b.first.view(); };
    auto notLess = [&](const value_type& a, const value_type& b) { return !less(a, b); };
    if (std::adjacent_find(begin(), end(), notLess) == end()) return;  // the usual case
    std::stable_sort(begin(), end(), less);
    std::vector<value_type> kept;
    kept.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first.view()) continue;
      kept.push_back(std::move(entries_[i]));
    }
    entries_ = std::move(kept);
  }

 private:
  template <class Entries>
  static auto lowerBound(Entries& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }

  std::vector<value_type> entries_;
};

}  // namespace oci
