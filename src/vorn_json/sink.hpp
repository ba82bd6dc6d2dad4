#pragma once
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vorn::json {

// Appends through a raw cursor into the string's own storage: the string is
// grown geometrically and trimmed once at the end, so the hot path is a bounds
// check and a store rather than a library call per token.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), length_(out.size()) {
    // Room the caller reserved is used as it is.
    out_.resize_and_overwrite(out_.capacity(), [](char*, std::size_t size) { return size; });
    buffer_ = out_.data();
    capacity_ = out_.size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(length_); }

  char* reserve(std::size_t n) {
    if (capacity_ - length_ < n) grow(n);
    return buffer_ + length_;
  }
  void commit(std::size_t n) { length_ += n; }

  void put(char c) {
    reserve(1)[0] = c;
    ++length_;
  }
  void put(std::string_view s) {
    char* out = reserve(s.size());
    copy_bytes(out, s.data(), s.size());
    length_ += s.size();
  }

 private:
  // Most keys and strings are short: copy them inline with overlapping
  // word moves instead of a library call each.
  static void copy_bytes(char* out, const char* in, std::size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(out, in, 8);
      std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(out, in, 4);
      std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    } else {
      std::memcpy(out, in, n);
    }
  }

  void grow(std::size_t n) {
    std::size_t wanted = std::max({length_ + n, capacity_ * 2, std::size_t{256}});
    // The new room is written before it is read, and trimmed when the sink
    // closes: skip zero-filling it.
    out_.resize_and_overwrite(wanted, [](char*, std::size_t size) { return size; });
    buffer_ = out_.data();
    capacity_ = wanted;
  }

  std::string& out_;
  char* buffer_;
  std::size_t length_;
  std::size_t capacity_;
};

// The writer's string quoting, onto a sink.
void put_quoted(std::string_view text, Sink& sink);

template <class Int>
void put_integer(Int n, Sink& sink) {
  char* out = sink.reserve(24);
  auto result = std::to_chars(out, out + 24, n);
  sink.commit(static_cast<std::size_t>(result.ptr - out));
}

}  // namespace vorn::json
