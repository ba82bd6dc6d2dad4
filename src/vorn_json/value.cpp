#include "value.hpp"

#include <algorithm>
#include <cstring>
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
  bool operator()(const Member& m, std::string_view key) const { return m.key < key; }
};

}  // namespace

Value Value::array(Arena& arena, std::span<const Value> items) {
  auto* rep = arena.allocate_array<ArrayRep>(1);
  rep->size = rep->capacity = items.size();
  rep->items = items.empty() ? nullptr : arena.allocate_array<Value>(items.size());
  if (!items.empty()) std::memcpy(static_cast<void*>(rep->items), items.data(), items.size_bytes());
  Value v(Kind::Array, 0);
  v.a_ = rep;
  return v;
}

Value Value::object(Arena& arena) { return object_sorted(arena, {}); }

Value Value::object_sorted(Arena& arena, std::span<const Member> members) {
  auto* rep = new (arena.allocate(sizeof(ObjectRep), alignof(ObjectRep))) ObjectRep{};
  rep->size = rep->capacity = members.size();
  rep->items = members.empty() ? nullptr : arena.allocate_array<Member>(members.size());
  if (!members.empty()) std::memcpy(static_cast<void*>(rep->items), members.data(), members.size_bytes());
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

void Value::resize_array(std::size_t size) {
  if (size < a_->size) a_->size = size;
}

namespace {

// Objects up to this size insert in place; beyond it new keys wait in the
// side run until it holds about the square root of the object's size.
constexpr std::size_t SMALL_OBJECT = 64;

std::size_t pending_limit(std::size_t size) {
  std::size_t root = 1;
  while (root * root < size) root *= 2;
  return std::max<std::size_t>(root, SMALL_OBJECT);
}

Member* lower_bound(Member* items, std::size_t n, std::string_view key) {
  return std::lower_bound(items, items + n, key, KeyLess{});
}

void merge_pending(ObjectRep* rep, Arena& arena) {
  std::size_t total = rep->size + rep->pending_size;
  Member* merged = arena.allocate_array<Member>(total);
  std::merge(rep->items, rep->items + rep->size, rep->pending, rep->pending + rep->pending_size, merged,
             [](const Member& a, const Member& b) { return a.key < b.key; });
  rep->items = merged;
  rep->size = rep->capacity = total;
  rep->pending_size = 0;
}

}  // namespace

std::span<Member> Value::members() const {
  if (kind() != Kind::Object) return {};
  if (o_->pending_size != 0) merge_pending(o_, *o_->pending_arena);
  return {o_->items, o_->size};
}

std::size_t Value::member_count() const {
  if (kind() != Kind::Object) return 0;
  return o_->size + o_->pending_size;
}

const Member* Value::find_member(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (auto [items, n] : {std::pair{o_->items, o_->size}, std::pair{o_->pending, o_->pending_size}}) {
    Member* it = lower_bound(items, n, key);
    if (it != items + n && it->key == key) return it;
  }
  return nullptr;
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
  if (rep->size < SMALL_OBJECT) {
    Member* it = lower_bound(rep->items, rep->size, key);
    auto pos = static_cast<std::size_t>(it - rep->items);
    rep->items = grow(arena, rep->items, rep->size, rep->capacity, rep->size + 1);
    std::memmove(static_cast<void*>(rep->items + pos + 1), rep->items + pos, (rep->size - pos) * sizeof(Member));
    rep->items[pos] = fresh;
    ++rep->size;
    return rep->items[pos].value;
  }
  rep->pending_arena = &arena;
  Member* it = lower_bound(rep->pending, rep->pending_size, key);
  auto pos = static_cast<std::size_t>(it - rep->pending);
  rep->pending = grow(arena, rep->pending, rep->pending_size, rep->pending_capacity, rep->pending_size + 1);
  std::memmove(static_cast<void*>(rep->pending + pos + 1), rep->pending + pos,
               (rep->pending_size - pos) * sizeof(Member));
  rep->pending[pos] = fresh;
  ++rep->pending_size;
  if (rep->pending_size < pending_limit(rep->size)) return rep->pending[pos].value;
  merge_pending(rep, arena);
  return *find(key);
}

bool Value::erase(std::string_view key) {
  if (kind() != Kind::Object) return false;
  for (auto [items, n] : {std::pair{&o_->items, &o_->size}, std::pair{&o_->pending, &o_->pending_size}}) {
    Member* it = lower_bound(*items, *n, key);
    if (it == *items + *n || it->key != key) continue;
    auto pos = static_cast<std::size_t>(it - *items);
    std::memmove(static_cast<void*>(*items + pos), *items + pos + 1, (*n - pos - 1) * sizeof(Member));
    --*n;
    return true;
  }
  return false;
}

}  // namespace vorn::json
