#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_text/keyed_hash.hpp"

namespace vorn::ruleset {

// An entity found or created for writing: the pointer is valid until the
// next entity is created; `id` is the key text held by the state's arena.
struct EntityRef {
  json::Value* value;
  std::string_view id;
};

// A world state being worked on: the state with the arena its values live
// in, an undo journal and the tag index. Engines change the state in place;
// an action runs inside a transaction whose journal remembers each entity
// before its first write, so a failed action restores exactly what it
// touched instead of copying the state beforehand. The tag index is what
// foreach_target selects through. (A world kept across calls is
// resident::World, which holds one of these.)
class WorkingState {
 public:
  WorkingState(json::Value& state, json::Arena& arena) : state_(state), arena_(arena) {}
  WorkingState(const WorkingState&) = delete;
  WorkingState& operator=(const WorkingState&) = delete;

  json::Value& state() { return state_; }
  json::Arena& arena() { return arena_; }

  // The entity object under `id`, or null when anything on the way is absent.
  [[nodiscard]] const json::Value* find_entity(std::string_view id) const;
  // Starts fetching what find_entity(id) will read (see Value::prefetch_find).
  void prefetch_entity(std::string_view id, int stage) const;
  // 0 when the entity, its properties or the property is absent.
  [[nodiscard]] Result<std::int64_t> read_prop(std::string_view id, std::string_view name) const;
  // Finds or creates the entity for writing.
  [[nodiscard]] Result<EntityRef> entity_mut(std::string_view id);
  // Replaces the entity's tags array (never changed in place: the journal
  // and the index keep the old array).
  void write_tags(std::string_view id, json::Value& entity, json::Value tags);

  // Entities of `entities` carrying `tag`, in UTF-16 order of their ids, at
  // most `limit` of them. The caller has checked that `entities` is an object.
  [[nodiscard]] std::vector<std::string_view> select_tagged(std::string_view tag, std::size_t limit);

  void begin();
  void commit();
  void rollback();

  // A whole call as one transaction around its actions, for a world that
  // outlives the call: every entity is remembered before its first write in
  // the call, and the state's own members at its start, so that a call that
  // fails partway (memory running out) leaves the world as it was.
  void begin_call();
  void commit_call();
  void rollback_call();

  // Forgets the tag index: the next selection rebuilds it (after the state
  // was replaced wholesale).
  void drop_index();

 private:
  // Ids are views that live for the whole call (the state's keys, or the
  // caller's argument text).
  // Writes change only `properties` members and replace `tags`, so the
  // members of the entity and of its properties object are all an undo
  // needs. They are kept in one buffer reused by every action: most actions
  // succeed, and their journal should cost no fresh memory.
  struct Saved {
    std::string_view id;
    bool existed;
    bool has_properties;
    std::size_t entity_begin, entity_count;
    std::size_t properties_begin, properties_count;
  };
  using TagIndex = std::unordered_map<std::string_view, std::vector<std::string_view>, text::TextHash>;

  json::Value* entities();
  void remember(std::string_view id, const json::Value* entity);
  void build_index();
  void reindex(std::string_view id, const json::Value* old_tags, const json::Value* new_tags);

  // One level of undo: the entities remembered, their members, and the ids
  // already remembered (a set once the list is long).
  struct Journal {
    std::vector<Saved> saved;
    std::vector<json::Member> members;
    std::unordered_set<std::string_view, text::TextHash> touched;
    bool active = false;

    bool has(std::string_view id) const;
    void record(std::string_view id, const json::Value* entity);
    void append(const Journal& later);
    void clear();
  };

  void restore(Journal& journal);
  void restore_root();

  json::Value& state_;
  json::Arena& arena_;
  json::Value saved_entity(const Journal& journal, const Saved& saved);

  Journal action_;
  Journal call_;
  json::Value call_state_;                   // the state's handle at the call's start
  std::vector<json::Member> call_state_members_;  // and its members, when an object
  bool indexed_ = false;
  TagIndex index_;
};

// The shape of an entity that a write creates: no properties, no tags.
[[nodiscard]] json::Value new_entity(json::Arena& arena);

// True when the entity's tags array holds a string byte-equal to `tag`.
[[nodiscard]] bool entity_has_tag(const json::Value& entity, std::string_view tag);

}  // namespace vorn::ruleset
