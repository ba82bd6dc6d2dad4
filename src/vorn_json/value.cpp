#include "value.hpp"

#include <algorithm>
#include <cstring>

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
  auto* rep = arena.allocate_array<ObjectRep>(1);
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

std::span<Member> Value::members() const {
  if (kind() != Kind::Object) return {};
  return {o_->items, o_->size};
}

const Member* Value::find_member(std::string_view key) const {
  auto span = members();
  auto it = std::lower_bound(span.begin(), span.end(), key, KeyLess{});
  if (it == span.end() || it->key != key) return nullptr;
  return &*it;
}

const Value* Value::find(std::string_view key) const {
  const Member* m = find_member(key);
  return m != nullptr ? &m->value : nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(Arena& arena, std::string_view key, Value value) {
  auto span = members();
  auto it = std::lower_bound(span.begin(), span.end(), key, KeyLess{});
  if (it != span.end() && it->key == key) {
    it->value = value;
    return it->value;
  }
  std::size_t pos = static_cast<std::size_t>(it - span.begin());
  o_->items = grow(arena, o_->items, o_->size, o_->capacity, o_->size + 1);
  Member* items = o_->items;
  std::memmove(static_cast<void*>(items + pos + 1), items + pos, (o_->size - pos) * sizeof(Member));
  items[pos] = Member{arena.copy(key), value};
  ++o_->size;
  return items[pos].value;
}

bool Value::erase(std::string_view key) {
  auto span = members();
  auto it = std::lower_bound(span.begin(), span.end(), key, KeyLess{});
  if (it == span.end() || it->key != key) return false;
  std::size_t pos = static_cast<std::size_t>(it - span.begin());
  std::memmove(static_cast<void*>(o_->items + pos), o_->items + pos + 1, (o_->size - pos - 1) * sizeof(Member));
  --o_->size;
  return true;
}

}  // namespace vorn::json
