#include "value.hpp"

#include "vorn_text/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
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

void Value::push_back(Arena& arena, Value item) {
  a_->items = grow(arena, a_->items, a_->size, a_->capacity, a_->size + 1);
  a_->items[a_->size++] = item;
}

namespace {

// Objects up to this size insert in place; larger ones keep new keys aside.
constexpr std::size_t SMALL_OBJECT = 64;

Member* lower_bound(Member* items, std::size_t n, std::string_view key) {
  return std::lower_bound(items, items + n, key, KeyLess{});
}

// Objects up to this size are searched front to back: a length test rejects
// most members at once, where a binary search compares bytes at every step.
constexpr std::size_t SCANNED_OBJECT = 8;

std::size_t slot_of(std::string_view key, std::size_t mask) { return std::hash<std::string_view>{}(key) & mask; }

ObjectExtra& extra_of(ObjectRep* rep, Arena& arena) {
  if (rep->extra == nullptr) rep->extra = new (arena.allocate(sizeof(ObjectExtra), alignof(ObjectExtra))) ObjectExtra{};
  return *rep->extra;
}

Member* find_pending(const ObjectRep* rep, std::string_view key) {
  const ObjectExtra* x = rep->extra;
  if (x == nullptr || x->pending_size == 0) return nullptr;
  for (std::size_t s = slot_of(key, x->slot_mask);; s = (s + 1) & x->slot_mask) {
    std::uint32_t entry = x->slots[s];
    if (entry == 0) return nullptr;
    Member* m = x->pending + (entry - 1);
    if (text::same_bytes(m->key, key)) return m;
  }
}

void index_pending(ObjectExtra& x, std::size_t index) {
  std::size_t s = slot_of(x.pending[index].key, x.slot_mask);
  while (x.slots[s] != 0) s = (s + 1) & x.slot_mask;
  x.slots[s] = static_cast<std::uint32_t>(index + 1);
}

void add_pending(ObjectRep* rep, Arena& arena, Member member) {
  ObjectExtra& x = extra_of(rep, arena);
  x.recent[0] = x.recent[1] = nullptr;  // the pending run may move
  x.pending_arena = &arena;
  x.pending = grow(arena, x.pending, x.pending_size, x.pending_capacity, x.pending_size + 1);
  x.pending[x.pending_size] = member;
  // Keep the index at most half full; rebuild it when it would not be.
  if ((x.pending_size + 1) * 2 > x.slot_mask + 1 || x.slots == nullptr) {
    std::size_t count = std::max<std::size_t>(64, (x.slot_mask + 1) * 2);
    while (count < (x.pending_size + 1) * 2) count *= 2;
    x.slots = arena.allocate_array<std::uint32_t>(count);
    std::memset(x.slots, 0, count * sizeof(std::uint32_t));
    x.slot_mask = count - 1;
    for (std::size_t i = 0; i < x.pending_size; ++i) index_pending(x, i);
  }
  index_pending(x, x.pending_size);
  ++x.pending_size;
}

// Objects at least this large get a hash index once searched this often.
constexpr std::size_t INDEXED_OBJECT = 256;
constexpr std::uint32_t SEARCHES_BEFORE_INDEX = 32;

void build_index(const ObjectRep* rep, ObjectExtra& x) {
  std::size_t count = 64;
  while (count < rep->size * 2) count *= 2;
  x.index = x.index_arena->allocate_array<std::uint32_t>(count);
  std::memset(x.index, 0, count * sizeof(std::uint32_t));
  x.index_mask = count - 1;
  for (std::size_t i = 0; i < rep->size; ++i) {
    std::size_t s = slot_of(rep->items[i].key, x.index_mask);
    while (x.index[s] != 0) s = (s + 1) & x.index_mask;
    x.index[s] = static_cast<std::uint32_t>(i + 1);
  }
}

const Member* find_indexed(const ObjectRep* rep, const ObjectExtra& x, std::string_view key) {
  for (std::size_t s = slot_of(key, x.index_mask);; s = (s + 1) & x.index_mask) {
    std::uint32_t entry = x.index[s];
    if (entry == 0) return nullptr;
    const Member* m = rep->items + (entry - 1);
    if (text::same_bytes(m->key, key)) return m;
  }
}

void drop_index(ObjectRep* rep) {
  if (rep->extra == nullptr) return;
  rep->extra->index = nullptr;
  rep->extra->searches = 0;
  rep->extra->recent[0] = rep->extra->recent[1] = nullptr;
}

const Member* recently_found(const ObjectExtra& x, std::string_view key) {
  for (const Member* m : x.recent) {
    if (m != nullptr && text::same_bytes(m->key, key)) return m;
  }
  return nullptr;
}

const Member* note_found(ObjectExtra& x, const Member* m) {
  if (m != nullptr) {
    x.recent[x.next_recent] = m;
    x.next_recent ^= 1;
  }
  return m;
}

}  // namespace

void Value::merge_pending() const {
  ObjectRep* rep = o_;
  ObjectExtra& x = *rep->extra;
  drop_index(rep);
  Member* pending = x.pending;
  std::size_t n = x.pending_size;
  std::sort(pending, pending + n, [](const Member& a, const Member& b) { return text::bytes_less(a.key, b.key); });
  std::size_t total = rep->size + n;
  if (total > rep->capacity) {
    std::size_t capacity = std::max(total, rep->capacity + rep->capacity / 2);
    Member* merged = x.pending_arena->allocate_array<Member>(capacity);
    std::merge(rep->items, rep->items + rep->size, pending, pending + n, merged,
               [](const Member& a, const Member& b) { return text::bytes_less(a.key, b.key); });
    rep->items = merged;
    rep->capacity = capacity;
  } else {
    // Room at the end: merge backwards in place.
    std::size_t i = rep->size, j = n, k = total;
    while (j > 0) {
      if (i > 0 && text::bytes_less(pending[j - 1].key, rep->items[i - 1].key)) {
        rep->items[--k] = rep->items[--i];
      } else {
        rep->items[--k] = pending[--j];
      }
    }
  }
  rep->size = total;
  x.pending_size = 0;
  std::memset(x.slots, 0, (x.slot_mask + 1) * sizeof(std::uint32_t));
}

std::size_t Value::member_count() const {
  if (kind() != Kind::Object) return 0;
  return o_->size + (o_->extra != nullptr ? o_->extra->pending_size : 0);
}

void Value::enable_index(Arena& arena) const {
  if (kind() == Kind::Object) extra_of(o_, arena).index_arena = &arena;
}

const Member* Value::find_member(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  ObjectRep* rep = o_;
  if (ObjectExtra* x = rep->extra; x != nullptr && x->index_arena != nullptr && rep->size >= INDEXED_OBJECT &&
                                   (x->index != nullptr || ++x->searches > SEARCHES_BEFORE_INDEX)) {
    if (const Member* m = recently_found(*x, key)) return m;
    if (x->index == nullptr) build_index(rep, *x);
    if (const Member* m = find_indexed(rep, *x, key)) return note_found(*x, m);
    return note_found(*x, find_pending(rep, key));
  }
  if (rep->size <= SCANNED_OBJECT) {
    for (Member* m = rep->items, *end = rep->items + rep->size; m != end; ++m) {
      if (text::same_bytes(m->key, key)) return m;
    }
    return find_pending(rep, key);
  }
  Member* it = lower_bound(rep->items, rep->size, key);
  if (it != rep->items + rep->size && it->key == key) return it;
  return find_pending(rep, key);
}

void Value::prefetch_find(std::string_view key, int stage) const {
  if (kind() != Kind::Object) return;
  const ObjectExtra* x = o_->extra;
  if (x == nullptr || x->index == nullptr) return;
  const std::uint32_t* slot = x->index + slot_of(key, x->index_mask);
  if (stage == 0) {
    __builtin_prefetch(slot);
    return;
  }
  if (*slot == 0) return;
  const Member* m = o_->items + (*slot - 1);
  if (stage == 1) {
    __builtin_prefetch(m);
    return;
  }
  __builtin_prefetch(m->key.data());
  if (m->value.kind() == Kind::Object) {
    // A parsed object's members follow its header, and its children were
    // made just before it: fetch a few lines on both sides.
    auto at = reinterpret_cast<std::uintptr_t>(m->value.o_);
    for (std::uintptr_t line = 0; line < 10; ++line) {
      __builtin_prefetch(reinterpret_cast<const void*>(at - 6 * 64 + line * 64));
    }
  }
}

const Value* Value::find(std::string_view key) const {
  const Member* m = find_member(key);
  return m != nullptr ? &m->value : nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(Arena& arena, std::string_view key, Value value) {
  if (Member* found = const_cast<Member*>(find_member(key))) {
    found->value = value;
    return found->value;
  }
  ObjectRep* rep = o_;
  Member fresh{arena.copy(key), value};
  if (rep->size < SMALL_OBJECT && (rep->extra == nullptr || rep->extra->pending_size == 0)) {
    drop_index(rep);  // members move
    Member* it = lower_bound(rep->items, rep->size, key);
    auto pos = static_cast<std::size_t>(it - rep->items);
    rep->items = grow(arena, rep->items, rep->size, rep->capacity, rep->size + 1);
    std::memmove(static_cast<void*>(rep->items + pos + 1), rep->items + pos, (rep->size - pos) * sizeof(Member));
    rep->items[pos] = fresh;
    ++rep->size;
    return rep->items[pos].value;
  }
  add_pending(rep, arena, fresh);
  return rep->extra->pending[rep->extra->pending_size - 1].value;
}

bool Value::erase(std::string_view key) {
  if (kind() != Kind::Object) return false;
  auto span = members();  // rare (an undone creation): merge first, then shift
  Member* it = lower_bound(span.data(), span.size(), key);
  if (it == span.data() + span.size() || it->key != key) return false;
  auto pos = static_cast<std::size_t>(it - span.data());
  std::memmove(static_cast<void*>(o_->items + pos), o_->items + pos + 1, (o_->size - pos - 1) * sizeof(Member));
  --o_->size;
  drop_index(o_);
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
