#include "working_state.hpp"

#include <algorithm>

#include "messages.hpp"
#include "numbers.hpp"
#include "vorn_text/utf.hpp"

namespace vorn::ruleset {

namespace {

using json::Value;

const Value* member(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(key);
}

bool holds_string(const Value* tags, std::string_view tag) {
  if (tags == nullptr) return false;
  for (const Value& t : tags->items()) {
    if (t.is_string() && t.as_string() == tag) return true;
  }
  return false;
}

const Value* tags_of(const Value* entity) {
  const Value* tags = member(entity, "tags");
  return tags != nullptr && tags->is_array() ? tags : nullptr;
}

void insert_sorted(std::vector<std::string_view>& ids, std::string_view id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id, text::Utf16Less{});
  if (it == ids.end() || *it != id) ids.insert(it, id);
}

void erase_sorted(std::vector<std::string_view>& ids, std::string_view id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id, text::Utf16Less{});
  if (it != ids.end() && *it == id) ids.erase(it);
}

}  // namespace

Value new_entity(json::Arena& arena) {
  Value fresh = Value::object(arena);
  fresh.set(arena, "properties", Value::object(arena));
  fresh.set(arena, "tags", Value::array(arena, {}));
  return fresh;
}

bool entity_has_tag(const Value& entity, std::string_view tag) { return holds_string(tags_of(&entity), tag); }

Value* WorkingState::entities() {
  Value* e = state_.is_object() ? state_.find("entities") : nullptr;
  if (e == nullptr || !e->is_object()) return nullptr;
  e->enable_index(arena_);  // entities are searched by id all call long
  return e;
}

const Value* WorkingState::find_entity(std::string_view id) const {
  const Value* all = member(&state_, "entities");
  if (all != nullptr) all->enable_index(arena_);
  return member(all, id);
}

void WorkingState::prefetch_entity(std::string_view id, int stage) const {
  if (const Value* all = member(&state_, "entities")) all->prefetch_find(id, stage);
}

Result<std::int64_t> WorkingState::read_prop(std::string_view id, std::string_view name) const {
  const Value* value = member(member(find_entity(id), "properties"), name);
  if (value == nullptr) return 0;
  return value_int(value, "property");
}

Result<EntityRef> WorkingState::entity_mut(std::string_view id) {
  Value* all = entities();
  if (all == nullptr) return fail(msg::ENTITIES_NOT_OBJECT);
  if (const json::Member* found = all->find_member(id)) {
    // The member found is the one to write through: no second search.
    all->forget_source();
    Value* entity = const_cast<Value*>(&found->value);
    if (!entity->is_object()) return fail(msg::ENTITY_NOT_OBJECT);
    remember(found->key, entity);
    return EntityRef{entity, found->key};
  }
  // The journal outlives the caller's text (a failed call is undone after
  // its input is gone): it keeps an id the world owns.
  std::string_view owned = arena_.copy(id);
  remember(owned, nullptr);
  Value* created = &all->set(arena_, owned, new_entity(arena_));
  return EntityRef{created, all->find_member(owned)->key};
}

void WorkingState::write_tags(std::string_view id, Value& entity, Value tags) {
  const Value* old = tags_of(&entity);
  Value previous = old != nullptr ? *old : Value::null();
  entity.set(arena_, "tags", tags);
  if (indexed_) reindex(id, old != nullptr ? &previous : nullptr, &tags);
}

// Actions touch few entities: scan the journal, and switch to the set only
// for the long ones.
constexpr std::size_t SHORT_JOURNAL = 16;

bool WorkingState::Journal::has(std::string_view id) const {
  if (saved.size() > SHORT_JOURNAL) return touched.contains(id);
  for (const Saved& s : saved) {
    if (s.id == id) return true;
  }
  return false;
}

void WorkingState::Journal::record(std::string_view id, const Value* entity) {
  if (!active || has(id)) return;
  Saved entry{id, entity != nullptr, false, members.size(), 0, 0, 0};
  if (entity != nullptr) {
    auto entity_members = entity->members();
    members.insert(members.end(), entity_members.begin(), entity_members.end());
    entry.entity_count = entity_members.size();
    if (const Value* props = entity->find("properties"); props != nullptr && props->is_object()) {
      auto properties = props->members();
      entry.has_properties = true;
      entry.properties_begin = members.size();
      entry.properties_count = properties.size();
      members.insert(members.end(), properties.begin(), properties.end());
    }
  }
  saved.push_back(entry);
  if (saved.size() == SHORT_JOURNAL + 1) {
    for (const Saved& s : saved) touched.insert(s.id);
  } else if (saved.size() > SHORT_JOURNAL + 1) {
    touched.insert(id);
  }
}

void WorkingState::Journal::clear() {
  saved.clear();
  members.clear();
  touched.clear();
}

void WorkingState::Journal::append(const Journal& later) {
  std::size_t offset = members.size();
  members.insert(members.end(), later.members.begin(), later.members.end());
  for (Saved s : later.saved) {
    s.entity_begin += offset;
    s.properties_begin += offset;
    saved.push_back(s);
  }
}

// A call's journal is the journals of the actions it committed, one after
// another: restored newest first, each entity ends as it was before its
// first write in the call, with no second copy and no lookup per write.
void WorkingState::remember(std::string_view id, const Value* entity) {
  if (action_.active) {
    action_.record(id, entity);
  } else {
    call_.record(id, entity);
  }
}

Value WorkingState::saved_entity(const Journal& journal, const Saved& saved) {
  std::span<const json::Member> members(journal.members.data() + saved.entity_begin, saved.entity_count);
  Value entity = Value::object_sorted(arena_, members);
  if (saved.has_properties) {
    std::span<const json::Member> properties(journal.members.data() + saved.properties_begin, saved.properties_count);
    entity.set(arena_, "properties", Value::object_sorted(arena_, properties));
  }
  return entity;
}

void WorkingState::begin() {
  action_.clear();
  action_.active = true;
}

void WorkingState::commit() {
  if (call_.active) call_.append(action_);
  action_.active = false;
  action_.clear();
}

void WorkingState::rollback() {
  restore(action_);
  action_.active = false;
  action_.clear();
}

void WorkingState::restore(Journal& journal) {
  Value* all = entities();
  for (auto it = journal.saved.rbegin(); it != journal.saved.rend() && all != nullptr; ++it) {
    Value* current = all->find(it->id);
    const Value* current_tags = tags_of(current);
    Value dropped = current_tags != nullptr ? *current_tags : Value::null();
    Value restored = it->existed ? saved_entity(journal, *it) : Value::null();
    if (it->existed) {
      all->set(arena_, it->id, restored);
    } else {
      all->erase(it->id);
    }
    if (indexed_) {
      reindex(it->id, current_tags != nullptr ? &dropped : nullptr, it->existed ? tags_of(&restored) : nullptr);
    }
  }
}

void WorkingState::begin_call() {
  call_.clear();
  call_.active = true;
  call_state_ = state_;
  call_state_members_.clear();
  if (state_.is_object()) {
    auto members = state_.members();
    call_state_members_.assign(members.begin(), members.end());
  }
}

void WorkingState::commit_call() {
  call_.active = false;
  call_.clear();
  call_state_members_.clear();
}

void WorkingState::rollback_call() {
  restore(action_);  // an action cut short, newest of all
  action_.active = false;
  action_.clear();
  // Entities first, while the state still reaches them; then the state's
  // own members (a tick's "epoch" or "frame", or an object that replaced a
  // state of another kind).
  restore(call_);
  state_ = call_state_;
  if (state_.is_object()) restore_root();
  commit_call();
}

// Most failed calls never reached the root (a parse error, a refused
// input) or only replaced its values: those are put back in place, so a run
// of failed calls takes no memory. A changed set of members needs a new root.
void WorkingState::restore_root() {
  const std::span<const json::Member> saved(call_state_members_);
  if (state_.member_count() == saved.size()) {
    std::span<json::Member> now = state_.members();
    bool same_keys = true;
    for (std::size_t i = 0; i < now.size() && same_keys; ++i) {
      same_keys = now[i].key.data() == saved[i].key.data() && now[i].key.size() == saved[i].key.size();
    }
    if (same_keys) {
      for (std::size_t i = 0; i < now.size(); ++i) now[i].value = saved[i].value;
      return;
    }
  }
  state_ = Value::object_sorted(arena_, saved);
}

void WorkingState::drop_index() {
  indexed_ = false;
  index_.clear();
}

void WorkingState::build_index() {
  // Built aside and swapped in whole: memory running out halfway must not
  // leave a partial index that later selections would trust.
  TagIndex built;
  if (Value* all = entities()) {
    for (const json::Member& m : all->members()) {
      const Value* tags = tags_of(&m.value);
      if (tags == nullptr) continue;
      for (const Value& t : tags->items()) {
        if (t.is_string()) built[t.as_string()].push_back(m.key);
      }
    }
    for (auto& [tag, ids] : built) {
      std::sort(ids.begin(), ids.end(), text::Utf16Less{});
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }
  index_ = std::move(built);
  indexed_ = true;
}

void WorkingState::reindex(std::string_view id, const Value* old_tags, const Value* new_tags) {
  if (old_tags != nullptr) {
    for (const Value& t : old_tags->items()) {
      if (t.is_string() && !holds_string(new_tags, t.as_string())) {
        if (auto found = index_.find(t.as_string()); found != index_.end()) erase_sorted(found->second, id);
      }
    }
  }
  if (new_tags == nullptr) return;
  // The index keeps views: use the key text that lives in the arena.
  Value* all = entities();
  const json::Member* entry = all != nullptr ? all->find_member(id) : nullptr;
  if (entry == nullptr) return;
  for (const Value& t : new_tags->items()) {
    if (!t.is_string() || holds_string(old_tags, t.as_string())) continue;
    auto found = index_.find(t.as_string());
    if (found == index_.end()) found = index_.emplace(arena_.copy(t.as_string()),
        std::vector<std::string_view>{}).first;
    insert_sorted(found->second, entry->key);
  }
}

std::vector<std::string_view> WorkingState::select_tagged(std::string_view tag, std::size_t limit) {
  if (!indexed_) build_index();
  std::vector<std::string_view> out;
  auto found = index_.find(tag);
  if (found == index_.end()) return out;
  std::size_t n = std::min(limit, found->second.size());
  out.assign(found->second.begin(), found->second.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace vorn::ruleset
