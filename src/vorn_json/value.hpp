#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "arena.hpp"

namespace vorn::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Double, String, Array, Object };

struct Member;
struct Source;
struct ArrayRep;
struct ObjectRep;
class LargeObject;

// A JSON value in 16 bytes: the kind and a string's length share one word,
// the payload (scalar, or a pointer into the document's arena) the other.
// Values are trivially copyable handles; the arena owns what they point to.
class Value {
 public:
  Value() = default;

  static Value null() { return Value(Kind::Null, 0); }
  static Value boolean(bool b) {
    Value v(Kind::Bool, 0);
    v.u_ = b ? 1 : 0;
    return v;
  }
  static Value uint(std::uint64_t n) {
    Value v(Kind::UInt, 0);
    v.u_ = n;
    return v;
  }
  // Negative integers only; zero and positives are UInt.
  static Value neg_int(std::int64_t n) {
    Value v(Kind::NegInt, 0);
    v.i_ = n;
    return v;
  }
  static Value integer(std::int64_t n) {
    return n < 0 ? neg_int(n) : uint(static_cast<std::uint64_t>(n));
  }
  static Value dbl(double d) {
    Value v(Kind::Double, 0);
    v.d_ = d;
    return v;
  }
  // Borrows `text`: it must live in the same arena (or outlive the value).
  static Value string_view_of(std::string_view text) {
    Value v(Kind::String, text.size());
    v.s_ = text.data();
    return v;
  }
  static Value string(Arena& arena, std::string_view text) { return string_view_of(arena.copy(text)); }
  static Value array(Arena& arena, std::span<const Value> items);
  static Value object(Arena& arena);
  // `members` must be sorted by key bytes with unique keys.
  static Value object_sorted(Arena& arena, std::span<const Member> members);
  // Lets later searches of a large object build their hash index in `arena`.
  void enable_index(Arena& arena) const;

  // Gives this container the reader's record of its text (see Source).
  void attach_source(Source* record) const;
  // That text while it still holds; empty once the container or anything
  // under it was changed, or when it has none.
  inline std::string_view source() const;
  // The text the container was read from even after a change (empty when
  // it was not read from plain text): members that still stand where it
  // holds them can be copied from it.
  inline std::string_view source_as_read() const;

  Kind kind() const { return static_cast<Kind>(head_ & 0xff); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::NegInt || kind() == Kind::Double; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return u_ != 0; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_neg_int() const { return i_; }
  double as_double() const { return d_; }
  std::string_view as_string() const { return {s_, static_cast<std::size_t>(head_ >> 8)}; }

  // Arrays.
  std::span<Value> items() const;
  void push_back(Arena& arena, Value item);

  // Objects: members in ascending key byte order (merging new keys first).
  // Writing through these spans bypasses forget_source(): only code that
  // made the container (a copy, the reader) or call it first may.
  inline std::span<Member> members() const;
  std::size_t member_count() const;
  const Value* find(std::string_view key) const;
  // Fetches into the cache, without waiting on memory, what a coming
  // find(key) of a large indexed object will read, one stage per call: 0 the
  // index slot, 1 the member it names, 2 what the member points to. Issue
  // the stages for one key a little apart (the stage before must have
  // arrived), a few searches ahead. Does nothing for other objects.
  void prefetch_find(std::string_view key, int stage) const;
  const Member* find_member(std::string_view key) const;
  // The member for writing: forgets the object's source.
  Value* find(std::string_view key);
  // Inserts or replaces, keeping key order; returns the stored value.
  Value& set(Arena& arena, std::string_view key, Value value);
  bool erase(std::string_view key);
  // Marks this container and those holding it as changed: every
  // change of a container's members or items goes through here first.
  void forget_source() const;

 private:
  inline Source* source_record() const;

  friend class LargeObject;  // prefetches what a member points to

  // Merges the keys a large object kept aside into its sorted members. The
  // members and their values stay what they were, so an ordered walk of a
  // const object may do it; their storage moves, as on set().
  void merge_pending() const;

  Value(Kind kind, std::size_t length) : head_(static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(length) << 8)) {}

  std::uint64_t head_ = 0;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double d_;
    const char* s_;
    ArrayRep* a_;
    ObjectRep* o_;
  };
};

struct Member {
  std::string_view key;
  Value value;
};

// Where a parsed container stands in the text it was read from, kept while
// writing it would give those very bytes back: most of a world passes through
// a call unchanged, and copying its text is far cheaper than writing it anew.
// `parent` is the record of the container holding it (none for the root), so
// a change anywhere below marks every container above as changed. The
// reader makes a container's record before its contents, so each child
// links to it as it is made, and sets the text once the container proves
// plain (the text then outlives the document).
struct Source {
  const char* text = nullptr;  // none when the container was not plain
  std::size_t size = 0;
  Source* parent = nullptr;
  bool changed = false;
};

// Aligned as their items, which follow the header in one allocation (on
// 32-bit targets the header alone is smaller than that alignment).
struct alignas(Value) ArrayRep {
  Value* items;
  std::size_t size;
  std::size_t capacity;
  Source* source = nullptr;
};

// What only large objects need, and every lookup strategy beyond a plain
// search of the sorted members. New keys are kept aside in an unsorted run
// with a hash index and merged in once at the next ordered walk (creating
// thousands of entities in a world of 100 000 costs one sort and one merge,
// not a shift of the whole array per insert). An object searched often gets
// a hash index of its sorted members, built on demand: a cache, so building
// it is const. Whatever moves the sorted members calls members_moved(), the
// one place that cache is dropped. Kept apart so the many small objects of a
// document stay small.
class LargeObject {
 public:
  explicit LargeObject(Arena& arena) : pending_arena_(&arena) {}

  // Lets later searches build the hash index in `arena`.
  void enable_index(Arena& arena) const { index_arena_ = &arena; }
  std::size_t pending_size() const { return pending_size_; }

  const Member* find(const ObjectRep& rep, std::string_view key) const;
  void prefetch_find(const ObjectRep& rep, std::string_view key, int stage) const;
  // Keeps `member` (a new key) aside; returns the stored value.
  Value& add(Arena& arena, Member member);
  // Merges the run kept aside into the sorted members.
  void merge(ObjectRep& rep);
  void members_moved() const;

 private:
  const Member* find_pending(std::string_view key) const;
  void build_index(const ObjectRep& rep) const;
  // The keyed hash of `key`, from the memo when it was taken lately.
  std::uint64_t hash_of(std::string_view key) const;

  // The keyed hashes of the last short keys searched: a search is announced
  // by prefetches in stages and an action looks the same few ids up again
  // and again, each time paying a full keyed hash. Held by content (length
  // and bytes), so a hit is exact; chosen keys can only make it miss. Made
  // with the hash index, so that the many objects searched without one
  // (properties with a key added) stay small.
  struct MemoEntry {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint64_t hash = 0;
    std::size_t size = SIZE_MAX;  // none
  };
  static constexpr std::size_t MEMO_SLOTS = 64;
  static constexpr std::size_t MEMO_MAX_KEY = 16;

  Member* pending_ = nullptr;
  std::size_t pending_size_ = 0;
  std::size_t pending_capacity_ = 0;
  std::uint32_t* slots_ = nullptr;  // open addressing: pending index + 1, 0 when free
  std::size_t slot_mask_ = 0;
  Arena* pending_arena_;  // where the run and the merge allocate
  mutable Arena* index_arena_ = nullptr;
  mutable std::uint32_t* index_ = nullptr;  // item position + 1, 0 when free
  mutable std::size_t index_mask_ = 0;
  mutable std::uint32_t searches_ = 0;
  mutable MemoEntry* memo_ = nullptr;  // MEMO_SLOTS entries, or none
};

// Members in key byte order.
struct alignas(Member) ObjectRep {
  Member* items;
  std::size_t size;
  std::size_t capacity;
  LargeObject* large = nullptr;
  Source* source = nullptr;
};

// A parsed document: its root and the arena that owns everything under it.
struct Document {
  Arena arena;
  Value root;
};

// An integer field of an input: any integer that fits i64, else nothing
// (absent, another kind, or too large).
[[nodiscard]] std::optional<std::int64_t> as_i64(const Value* value);

inline Source* Value::source_record() const {
  if (kind() == Kind::Array) return a_->source;
  if (kind() == Kind::Object) return o_->source;
  return nullptr;
}

inline std::string_view Value::source() const {
  const Source* s = source_record();
  if (s == nullptr || s->text == nullptr || s->changed) return {};
  return {s->text, s->size};
}

inline std::string_view Value::source_as_read() const {
  const Source* s = source_record();
  if (s == nullptr || s->text == nullptr) return {};
  return {s->text, s->size};
}

inline std::span<Member> Value::members() const {
  if (kind() != Kind::Object) return {};
  if (o_->large != nullptr && o_->large->pending_size() != 0) merge_pending();
  return {o_->items, o_->size};
}

}  // namespace vorn::json
