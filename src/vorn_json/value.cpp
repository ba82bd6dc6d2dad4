#include "value.hpp"

#include "vorn_text/bytes.hpp"
#include "vorn_text/keyed_hash.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace vorn::json {

namespace {

template <class T>
T* grow(Arena& arena, T* items, std::size_t size, std::size_t& capacity, std::size_t needed) {
  if (needed <= capacity) return items;
  std::size_t next = std::max<std::size_t>({needed, capacity * 2, 4});
  T* fresh = arena.allocate_array<T>(next);
  if (size != 0) std::memcpy(static_cast<void*>(fresh), items, size * sizeof(T));
  capacity = next;
  return fresh;
}

struct KeyLess {
  bool operator()(const Member& m, std::string_view key) const { return text::bytes_less(m.key, key); }
};

// A container's header and its first items share one allocation: one bump of
// the arena, and the walk that reads the header finds the items next to it.
template <class Rep, class Item>
Rep* allocate_rep(Arena& arena, std::span<const Item> items) {
  static_assert(sizeof(Rep) % alignof(Item) == 0 && alignof(Item) <= alignof(Rep));
  auto* rep = new (arena.allocate(sizeof(Rep) + items.size_bytes(), alignof(Rep))) Rep{};
  rep->size = rep->capacity = items.size();
  rep->items = items.empty() ? nullptr : reinterpret_cast<Item*>(rep + 1);
  if (!items.empty()) std::memcpy(static_cast<void*>(rep->items), items.data(), items.size_bytes());
  return rep;
}

}  // namespace

Value Value::array(Arena& arena, std::span<const Value> items) {
  auto* rep = allocate_rep<ArrayRep>(arena, items);
  Value v(Kind::Array, 0);
  v.a_ = rep;
  return v;
}

Value Value::object(Arena& arena) { return object_sorted(arena, {}); }

Value Value::object_sorted(Arena& arena, std::span<const Member> members) {
  auto* rep = allocate_rep<ObjectRep>(arena, members);
  Value v(Kind::Object, 0);
  v.o_ = rep;
  return v;
}

std::span<Value> Value::items() const {
  if (kind() != Kind::Array) return {};
  return {a_->items, a_->size};
}

void Value::attach_source(Source* record) const {
  if (kind() == Kind::Array) {
    a_->source = record;
  } else if (kind() == Kind::Object) {
    o_->source = record;
  }
}

// A record changed or without text has none above it that still holds (a
// change marks them all the way up, and a container holding one not read
// from plain text was not plain either), so the walk stops there.
void Value::forget_source() const {
  for (Source* s = source_record(); s != nullptr && s->text != nullptr && !s->changed; s = s->parent) {
    s->changed = true;
  }
}

void Value::push_back(Arena& arena, Value item) {
  forget_source();
  a_->items = grow(arena, a_->items, a_->size, a_->capacity, a_->size + 1);
  a_->items[a_->size++] = item;
}

namespace {

// Objects up to this size insert in place; larger ones keep new keys aside.
constexpr std::size_t SMALL_OBJECT = 64;
// Objects up to this size are searched front to back: a length test rejects
// most members at once, where a binary search compares bytes at every step.
constexpr std::size_t SCANNED_OBJECT = 8;
// Objects at least this large get a hash index once searched this often.
constexpr std::size_t INDEXED_OBJECT = 256;
constexpr std::uint32_t SEARCHES_BEFORE_INDEX = 32;

Member* lower_bound(Member* items, std::size_t n, std::string_view key) {
  return std::lower_bound(items, items + n, key, KeyLess{});
}

const Member* find_sorted(const ObjectRep& rep, std::string_view key) {
  if (rep.size <= SCANNED_OBJECT) {
    for (const Member *m = rep.items, *end = rep.items + rep.size; m != end; ++m) {
      if (text::same_bytes(m->key, key)) return m;
    }
    return nullptr;
  }
  const Member* it = lower_bound(rep.items, rep.size, key);
  return it != rep.items + rep.size && text::same_bytes(it->key, key) ? it : nullptr;
}

std::size_t slot_of(std::string_view key, std::size_t mask) { return text::TextHash{}(key) & mask; }

// A short key as its length and two words (zero padded below eight bytes,
// overlapping from eight to sixteen): together they tell keys apart exactly.
struct ShortKey {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
};

ShortKey short_key(std::string_view key) {
  ShortKey k;
  std::size_t n = key.size();
  if (n >= 8) {
    k.head = text::load8(key.data());
    k.tail = text::load8(key.data() + n - 8);
  } else if (n > 0) {
    std::memcpy(&k.head, key.data(), n);
  }
  return k;
}

// A table of `count` free slots (a power of two) in `arena`.
std::uint32_t* fresh_slots(Arena& arena, std::size_t count) {
  auto* slots = arena.allocate_array<std::uint32_t>(count);
  std::memset(slots, 0, count * sizeof(std::uint32_t));
  return slots;
}

// Records `position + 1` for `key` in an open-addressing table kept at most
// half full.
void put_slot(std::uint32_t* slots, std::size_t mask, std::string_view key, std::size_t position) {
  std::size_t s = slot_of(key, mask);
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<std::uint32_t>(position + 1);
}

const Member* find_slot(const std::uint32_t* slots, std::size_t mask, const Member* items, std::string_view key,
                        std::uint64_t hash) {
  for (std::size_t s = static_cast<std::size_t>(hash) & mask;; s = (s + 1) & mask) {
    std::uint32_t entry = slots[s];
    if (entry == 0) return nullptr;
    const Member* m = items + (entry - 1);
    if (text::same_bytes(m->key, key)) return m;
  }
}

LargeObject& large_of(ObjectRep* rep, Arena& arena) {
  if (rep->large == nullptr) rep->large = new (arena.allocate(sizeof(LargeObject), alignof(LargeObject))) LargeObject(arena);
  return *rep->large;
}

}  // namespace

void LargeObject::members_moved() const {
  index_ = nullptr;
  searches_ = 0;
}

const Member* LargeObject::find(const ObjectRep& rep, std::string_view key) const {
  const Member* found;
  if (index_arena_ != nullptr && rep.size >= INDEXED_OBJECT &&
      (index_ != nullptr || ++searches_ > SEARCHES_BEFORE_INDEX)) {
    if (index_ == nullptr) build_index(rep);
    found = find_slot(index_, index_mask_, rep.items, key, hash_of(key));
  } else {
    found = find_sorted(rep, key);
  }
  return found != nullptr ? found : find_pending(key);
}

const Member* LargeObject::find_pending(std::string_view key) const {
  if (pending_size_ == 0) return nullptr;
  return find_slot(slots_, slot_mask_, pending_, key, hash_of(key));
}

void LargeObject::build_index(const ObjectRep& rep) const {
  std::size_t count = 64;
  while (count < rep.size * 2) count *= 2;
  index_ = fresh_slots(*index_arena_, count);
  index_mask_ = count - 1;
  if (memo_ == nullptr) {
    memo_ = index_arena_->allocate_array<MemoEntry>(MEMO_SLOTS);
    std::uninitialized_fill_n(memo_, MEMO_SLOTS, MemoEntry{});
  }
  for (std::size_t i = 0; i < rep.size; ++i) put_slot(index_, index_mask_, rep.items[i].key, i);
}

std::uint64_t LargeObject::hash_of(std::string_view key) const {
  if (memo_ == nullptr || key.size() > MEMO_MAX_KEY) return text::TextHash{}(key);
  ShortKey k = short_key(key);
  std::uint64_t mixed = (k.head ^ (k.tail * 0x9E3779B97F4A7C15ULL) ^ key.size()) * 0xC2B2AE3D27D4EB4FULL;
  MemoEntry& entry = memo_[static_cast<std::size_t>(mixed >> 58)];  // the top six bits: MEMO_SLOTS entries
  if (entry.size == key.size() && entry.head == k.head && entry.tail == k.tail) return entry.hash;
  entry = MemoEntry{k.head, k.tail, text::TextHash{}(key), key.size()};
  return entry.hash;
}

void LargeObject::prefetch_find(const ObjectRep& rep, std::string_view key, int stage) const {
  if (index_ == nullptr) return;
  const std::uint32_t* slot = index_ + (static_cast<std::size_t>(hash_of(key)) & index_mask_);
  if (stage == 0) {
    __builtin_prefetch(slot);
    return;
  }
  if (*slot == 0) return;
  const Member* m = rep.items + (*slot - 1);
  if (stage == 1) {
    __builtin_prefetch(m);
    return;
  }
  __builtin_prefetch(m->key.data());
  if (m->value.is_object()) {
    // A parsed object's members follow its header, and its children were
    // made just before it: fetch a few lines on both sides.
    auto at = reinterpret_cast<std::uintptr_t>(m->value.o_);
    for (std::uintptr_t line = 0; line < 10; ++line) {
      __builtin_prefetch(reinterpret_cast<const void*>(at - 6 * 64 + line * 64));
    }
  }
}

Value& LargeObject::add(Arena& arena, Member member) {
  pending_arena_ = &arena;
  pending_ = grow(arena, pending_, pending_size_, pending_capacity_, pending_size_ + 1);
  pending_[pending_size_] = member;
  // Keep the table at most half full; rebuild it when it would not be.
  if ((pending_size_ + 1) * 2 > slot_mask_ + 1 || slots_ == nullptr) {
    std::size_t count = std::max<std::size_t>(64, (slot_mask_ + 1) * 2);
    while (count < (pending_size_ + 1) * 2) count *= 2;
    slots_ = fresh_slots(arena, count);
    slot_mask_ = count - 1;
    for (std::size_t i = 0; i < pending_size_; ++i) put_slot(slots_, slot_mask_, pending_[i].key, i);
  }
  put_slot(slots_, slot_mask_, member.key, pending_size_);
  return pending_[pending_size_++].value;
}

void LargeObject::merge(ObjectRep& rep) {
  members_moved();
  Member* pending = pending_;
  std::size_t n = pending_size_;
  auto less = [](const Member& a, const Member& b) { return text::bytes_less(a.key, b.key); };
  std::sort(pending, pending + n, less);
  std::size_t total = rep.size + n;
  if (total > rep.capacity) {
    std::size_t capacity = std::max(total, rep.capacity + rep.capacity / 2);
    Member* merged = pending_arena_->allocate_array<Member>(capacity);
    std::merge(rep.items, rep.items + rep.size, pending, pending + n, merged, less);
    rep.items = merged;
    rep.capacity = capacity;
  } else {
    // Room at the end: merge backwards in place.
    std::size_t i = rep.size, j = n, k = total;
    while (j > 0) {
      if (i > 0 && less(pending[j - 1], rep.items[i - 1])) {
        rep.items[--k] = rep.items[--i];
      } else {
        rep.items[--k] = pending[--j];
      }
    }
  }
  rep.size = total;
  pending_size_ = 0;
  std::memset(slots_, 0, (slot_mask_ + 1) * sizeof(std::uint32_t));
}

void Value::merge_pending() const { o_->large->merge(*o_); }

std::size_t Value::member_count() const {
  if (kind() != Kind::Object) return 0;
  return o_->size + (o_->large != nullptr ? o_->large->pending_size() : 0);
}

void Value::enable_index(Arena& arena) const {
  if (kind() == Kind::Object) large_of(o_, arena).enable_index(arena);
}

const Member* Value::find_member(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  if (o_->large != nullptr) return o_->large->find(*o_, key);
  return find_sorted(*o_, key);
}

void Value::prefetch_find(std::string_view key, int stage) const {
  if (kind() == Kind::Object && o_->large != nullptr) o_->large->prefetch_find(*o_, key, stage);
}

const Value* Value::find(std::string_view key) const {
  const Member* m = find_member(key);
  return m != nullptr ? &m->value : nullptr;
}

Value* Value::find(std::string_view key) {
  forget_source();
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(Arena& arena, std::string_view key, Value value) {
  forget_source();
  if (Member* found = const_cast<Member*>(find_member(key))) {
    found->value = value;
    return found->value;
  }
  ObjectRep* rep = o_;
  Member fresh{arena.copy(key), value};
  if (rep->size < SMALL_OBJECT && (rep->large == nullptr || rep->large->pending_size() == 0)) {
    if (rep->large != nullptr) rep->large->members_moved();
    Member* it = lower_bound(rep->items, rep->size, key);
    auto pos = static_cast<std::size_t>(it - rep->items);
    rep->items = grow(arena, rep->items, rep->size, rep->capacity, rep->size + 1);
    std::memmove(static_cast<void*>(rep->items + pos + 1), rep->items + pos, (rep->size - pos) * sizeof(Member));
    rep->items[pos] = fresh;
    ++rep->size;
    return rep->items[pos].value;
  }
  return large_of(rep, arena).add(arena, fresh);
}

bool Value::erase(std::string_view key) {
  if (kind() != Kind::Object) return false;
  forget_source();
  auto span = members();  // rare (an undone creation): merge first, then shift
  Member* it = lower_bound(span.data(), span.size(), key);
  if (it == span.data() + span.size() || !text::same_bytes(it->key, key)) return false;
  auto pos = static_cast<std::size_t>(it - span.data());
  std::memmove(static_cast<void*>(o_->items + pos), o_->items + pos + 1, (o_->size - pos - 1) * sizeof(Member));
  --o_->size;
  if (o_->large != nullptr) o_->large->members_moved();
  return true;
}

std::optional<std::int64_t> as_i64(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() == Kind::NegInt) return value->as_neg_int();
  if (value->kind() == Kind::UInt &&
      value->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_uint());
  }
  return std::nullopt;
}

}  // namespace vorn::json
