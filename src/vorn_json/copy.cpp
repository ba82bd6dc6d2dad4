#include "copy.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vorn_text/bytes.hpp"

namespace vorn::json {

namespace {

// A direct-mapped cache of short texts already copied: one entry a slot, a
// newcomer replaces it. Its cost per string is one hash and one compare
// whatever the texts are, so chosen texts can only spoil the sharing.
class ShortTexts {
 public:
  explicit ShortTexts(Arena& arena) : arena_(arena) {}

  std::string_view copy(std::string_view text) {
    if (text.size() > MAX_SHARED) return arena_.copy(text);
    std::string_view& slot = slots_[slot_of(text)];
    if (slot.data() == nullptr || !text::same_bytes(slot, text)) slot = arena_.copy(text);
    return slot;
  }

 private:
  static constexpr std::size_t MAX_SHARED = 24;
  static constexpr std::size_t SLOTS = 4096;

  // A cheap mix of the length and the first and last eight bytes: a poor
  // spread costs only sharing, never correctness, and a world holds millions
  // of short texts.
  static std::size_t slot_of(std::string_view text) {
    std::uint64_t head = 0, tail = 0;
    std::size_t n = text.size();
    if (n >= 8) {
      head = text::load8(text.data());
      tail = text::load8(text.data() + n - 8);
    } else if (n > 0) {
      std::memcpy(&head, text.data(), n);
    }
    std::uint64_t mixed = (head ^ (tail << 17 | tail >> 47) ^ n) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> 52);  // the top 12 bits: SLOTS entries
  }
  Arena& arena_;
  std::array<std::string_view, SLOTS> slots_{};
};

Value copy_into(const Value& value, Arena& arena, ShortTexts& texts) {
  switch (value.kind()) {
    case Kind::String: return Value::string_view_of(texts.copy(value.as_string()));
    case Kind::Array: {
      // Copied flat first, then each item replaced by its own copy.
      Value out = Value::array(arena, value.items());
      for (Value& item : out.items()) item = copy_into(item, arena, texts);
      return out;
    }
    case Kind::Object: {
      Value out = Value::object_sorted(arena, value.members());
      for (Member& m : out.members()) {
        m.key = texts.copy(m.key);
        m.value = copy_into(m.value, arena, texts);
      }
      return out;
    }
    default: return value;
  }
}

}  // namespace

Value deep_copy(const Value& value, Arena& arena) {
  ShortTexts texts(arena);
  return copy_into(value, arena, texts);
}

}  // namespace vorn::json
