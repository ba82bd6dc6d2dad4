#include "world.hpp"

#include <array>
#include <new>
#include <utility>

#include "vorn_base/mutex.hpp"
#include "vorn_base/out_of_memory.hpp"
#include "vorn_epoch/catch_up.hpp"
#include "vorn_epoch/messages.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_frame/messages.hpp"
#include "vorn_frame/reconcile.hpp"
#include "vorn_frame/tick_frame.hpp"
#include "vorn_json/buffers.hpp"
#include "vorn_json/copy.hpp"
#include "vorn_json/input.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/result_text.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_ruleset/action.hpp"
#include "vorn_ruleset/working_state.hpp"
#include "vorn_snapshot/messages.hpp"
#include "vorn_snapshot/state_hash.hpp"

namespace vorn::resident {

namespace {

using json::Value;

// Where an input member holding an object or array starts in the input's
// text; npos when absent, of another kind, or under a key the reader had to
// copy.
std::size_t offset_of(const Value& input, std::string_view key, std::string_view input_text) {
  const json::Member* member = input.is_object() ? input.find_member(key) : nullptr;
  return member != nullptr ? json::member_offset(*member, input_text) : std::string_view::npos;
}

// An object or array ends at its own closing bracket, so text that begins
// with the whole of an earlier one holds that one.
bool holds_again(std::string_view input_text, std::size_t offset, std::string_view raw) {
  return offset != std::string_view::npos && !raw.empty() && input_text.substr(offset).starts_with(raw);
}

std::string_view bytes_at(std::string_view input_text, std::size_t offset) {
  return offset != std::string_view::npos ? json::value_text_at(input_text, offset) : std::string_view();
}

// A server sends the same ruleset every frame: its definitions are
// compiled once and kept, in a copy the world owns. An unchanged ruleset is
// recognised by the bytes of its member in the input, which the input's
// reader steps over, reading the copy in their place (see known()); one
// sent with other spacing or key order still matches the compact text of
// the copy, and only a changed one is compiled again.
class RulesetCache {
 public:
  // The member the next input's reader may step over: the ruleset's bytes
  // as last sent, and the copy its definitions were compiled from.
  json::KnownMember known() const { return {"ruleset", raw_, document_.root}; }

  epoch::DefinitionCache& definitions_for(const Value& input, std::string_view input_text) {
    std::size_t offset = offset_of(input, "ruleset", input_text);
    if (definitions_ && holds_again(input_text, offset, raw_)) return *definitions_;
    // Forgotten first: memory running out below must not leave these bytes
    // naming definitions compiled from another ruleset.
    raw_.clear();
    const Value* ruleset = input.is_object() ? input.find("ruleset") : nullptr;
    std::string text = ruleset != nullptr ? json::to_string(*ruleset) : std::string();
    if (!definitions_ || text != text_) {
      definitions_.reset();
      document_.arena = json::Arena();
      document_.root = ruleset != nullptr ? json::deep_copy(*ruleset, document_.arena) : Value::null();
      text_ = std::move(text);
      definitions_.emplace(ruleset != nullptr ? &document_.root : nullptr);
    }
    raw_ = bytes_at(input_text, offset);
    return *definitions_;
  }

 private:
  std::string raw_;   // the member's bytes as last sent; empty when unknown
  std::string text_;  // empty for an absent ruleset: a present one is never empty text
  json::Document document_;
  std::optional<epoch::DefinitionCache> definitions_;
};

// Any other member a server may send unchanged call after call (its player
// map): once the same bytes came twice in a row, the world keeps a copy of
// what they read as, for the reader to take in their place.
class RepeatedMember {
 public:
  explicit RepeatedMember(std::string_view key) : key_(key) {}

  json::KnownMember known() const {
    return held_ ? json::KnownMember{key_, raw_, copy_.root} : json::KnownMember{};
  }

  // After each input is read. The member read from the copy has the copy's
  // bytes, so the copy stays; any other drops it, and with it no value of
  // the input, which keeps only the last of members under one key.
  void remember(const Value& input, std::string_view input_text) {
    std::size_t offset = offset_of(input, key_, input_text);
    if (holds_again(input_text, offset, raw_)) {
      if (!held_) {
        copy_.arena = json::Arena();
        copy_.root = json::deep_copy(*input.find(key_), copy_.arena);
        held_ = true;
      }
      return;
    }
    // Forgotten first, so that memory running out leaves nothing stale.
    held_ = false;
    raw_.clear();
    raw_ = bytes_at(input_text, offset);
  }

 private:
  std::string_view key_;
  std::string raw_;  // the member's bytes as last sent; empty when unknown
  json::Document copy_;
  bool held_ = false;
};

// The member a world's input must not hold: the world is that state.
Result<void> refuse_state_member(const Value& root, const epoch::InputText& kind) {
  if (root.is_object() && root.find(kind.state_member) != nullptr) {
    return fail(kind.prefix,
                "a World's input must not hold \"" + std::string(kind.state_member) + "\": the world is that state");
  }
  return {};
}

// A tick's result without its state, written as the entry writes its own.
// The event is kept for last_events() as well: that copy is an allocation
// after the tick changed the state's root, the point the native test of an
// undo that cannot complete fails at.
template <class Tick>
Result<std::string> tick_result(std::string_view input_json, std::vector<std::string>& last_events, Tick&& tick) {
  std::string out = epoch::open_tick_output(input_json.size());
  std::size_t start = out.size();
  VORN_TRY(counts, tick(out));
  last_events.emplace_back(out, start, out.size() - start);
  epoch::close_tick_output(out, counts, nullptr);
  return out;
}

// Garbage (values replaced since the last compaction) may grow to a quarter
// of the live tree, and a little more for small worlds, before the tree is
// copied afresh.
constexpr std::size_t COMPACTION_SLACK = std::size_t{1} << 20;

}  // namespace

struct World::Core {
  // Held for the whole of every call: threads sharing a world take turns.
  Mutex turn;
  json::Arena arena;
  Value state;
  ruleset::WorkingState world{state, arena};
  RulesetCache rules;
  RepeatedMember players{"playerEntities"};
  std::size_t live_bytes = 0;   // the arena's size right after the last compaction
  bool broken = false;          // a restore ran out of memory: the world cannot be trusted
  mutable std::size_t last_text_size = 0;  // of the state, when last written
  std::vector<std::string> last_events;    // of the last successful tick

  // A tick's input, parsed into `parsed` (which outlives the call's undo),
  // with what the world keeps of earlier inputs read in place of their bytes.
  Result<void> read_input(std::string_view text, const epoch::InputText& kind, json::Document& parsed) {
    const std::array known{rules.known(), players.known()};
    VORN_TRY(input, epoch::parse_input_knowing(text, kind, known));
    parsed = std::move(input);
    players.remember(parsed.root, text);
    return refuse_state_member(parsed.root, kind);
  }

  // The state copied into a fresh arena of its own; indexes rebuilt on demand.
  void compact() {
    json::Arena fresh;
    Value copied = json::deep_copy(state, fresh);
    arena = std::move(fresh);
    state = copied;
    world.drop_index();
    live_bytes = arena.bytes_used();
  }
};

World::World(std::unique_ptr<Core> core) : core_(std::move(core)) {}
World::World(World&&) noexcept = default;
World& World::operator=(World&&) noexcept = default;
World::~World() = default;

Result<World> World::from_json(std::string_view state_json) {
  // A world holds what a tick input's "state" member can carry, one level
  // below the input's top: its state must chain through the entries too.
  VORN_TRY(parsed, json::parse_argument(state_json, "state", json::Strings::Copied, 1));
  auto core = std::make_unique<Core>();
  core->state = parsed.root;
  core->last_text_size = state_json.size();
  core->compact();  // tight arrays, shared short texts, and no tie to `parsed`
  return World(std::move(core));
}

template <class Body>
Result<std::string> World::call(Body&& body) {
  Core& c = usable();
  // The input outlives the body: an undo must never read memory its
  // failure released.
  json::Document input;
  c.last_events.clear();
  c.world.begin_call();
  Result<std::string> out;
#if defined(__cpp_exceptions)
  try {
    out = body(c, input);
  } catch (...) {
    c.broken = true;
    c.world.rollback_call();
    c.broken = false;
    input = json::Document();
    compact_if_worth_it();
    throw;
  }
#else
  // Allocation failure traps here, and the instance holding the world dies with it.
  out = body(c, input);
#endif
  if (!out) {
    c.world.rollback_call();
  } else {
    c.world.commit_call();
  }
  input = json::Document();  // its memory free for the compaction to reuse
  // A failed call's leftovers are garbage like a good call's: reclaimed
  // alike, or failing calls would grow the world without bound.
  compact_if_worth_it();
  return out;
}

World::Core& World::usable() const {
  if (core_->broken) out_of_memory();
  return *core_;
}

void World::compact_if_worth_it() {
  Core& c = *core_;
  if (c.arena.bytes_used() <= c.live_bytes + c.live_bytes / 4 + COMPACTION_SLACK) return;
#if defined(__cpp_exceptions)
  try {
    c.compact();
  } catch (const std::bad_alloc&) {
    // The old tree is intact; the next call tries again.
  }
#else
  c.compact();
#endif
}

Result<std::string> World::tick_epoch(std::string_view input_json) {
  std::lock_guard lock(core_->turn);
  return call([&](Core& c, json::Document& parsed) -> Result<std::string> {
    VORN_CHECK(c.read_input(input_json, epoch::TICK_EPOCH_INPUT, parsed));
    VORN_TRY(input, epoch::read_tick_epoch_input(parsed.root));
    epoch::DefinitionCache& definitions = c.rules.definitions_for(parsed.root, input_json);
    return tick_result(input_json, c.last_events,
                       [&](std::string& out) {
      return epoch::tick_epoch(c.world, input.rules, input.epoch_number, input.proposals, definitions, out);
    });
  });
}

Result<std::string> World::catch_up_epochs(std::string_view input_json) {
  std::lock_guard lock(core_->turn);
  return call([&](Core& c, json::Document& parsed) -> Result<std::string> {
    VORN_CHECK(c.read_input(input_json, epoch::CATCH_UP_INPUT, parsed));
    VORN_TRY(input, epoch::read_catch_up_input(parsed.root, c.state));
    VORN_TRY(result, epoch::catch_up_epochs(c.world, input, c.rules.definitions_for(parsed.root, input_json)));
    for (auto [start, length] : result.event_spans) c.last_events.emplace_back(result.events, start, length);
    return epoch::write_catch_up_result(0, result, nullptr);
  });
}

Result<std::string> World::tick_frame(std::string_view input_json) {
  std::lock_guard lock(core_->turn);
  return call([&](Core& c, json::Document& parsed) -> Result<std::string> {
    VORN_CHECK(c.read_input(input_json, frame::TICK_FRAME_INPUT, parsed));
    VORN_TRY(input, frame::read_tick_frame_input(parsed.root));
    epoch::DefinitionCache& definitions = c.rules.definitions_for(parsed.root, input_json);
    return tick_result(input_json, c.last_events,
                       [&](std::string& out) {
      return frame::tick_frame(c.world, input.rules, input.frame_number, input.commands, definitions, out);
    });
  });
}

Result<std::string> World::reconcile_frames(std::string_view input_json) {
  std::lock_guard lock(core_->turn);
  return call([&](Core& c, json::Document& parsed) -> Result<std::string> {
    VORN_CHECK(c.read_input(input_json, frame::RECONCILE_INPUT, parsed));
    VORN_TRY(input, frame::read_reconcile_input(parsed.root, c.state));
    VORN_TRY(result, frame::reconcile_frames(c.world, input, c.rules.definitions_for(parsed.root, input_json)));
    return frame::write_reconcile_result(0, result, nullptr);
  });
}

Result<std::string> World::evaluate_action(std::string_view check_json, std::string_view actor,
                                           std::optional<std::string_view> target, std::uint64_t seed) {
  std::lock_guard lock(core_->turn);
  return call([&](Core& c, json::Document& check) -> Result<std::string> {
    VORN_TRY(parsed, json::parse_argument(check_json, "check"));
    check = std::move(parsed);
    VORN_TRY(result, ruleset::evaluate_action(c.world, check.root, actor, target, seed));
    std::string out;
    ruleset::write_action_result(result, nullptr, out);
    return out;
  });
}

Result<std::string> World::apply_triggered_mutations(std::string_view mutations_json, std::string_view actor,
                                                     std::optional<std::string_view> target, std::uint64_t seed) {
  std::lock_guard lock(core_->turn);
  return call([&](Core& c, json::Document& mutations) -> Result<std::string> {
    VORN_TRY(parsed, json::parse_argument(mutations_json, "mutations"));
    mutations = std::move(parsed);
    VORN_TRY(resolution, ruleset::apply_triggered_mutations(c.world, mutations.root, actor, target, seed));
    std::string out;
    {
      json::Sink sink(out);
      ruleset::write_applied(resolution.applied, sink);
    }
    return out;
  });
}

std::string World::state_json() const {
  std::lock_guard lock(core_->turn);
  // Sized from the last text written, so a large world is written without
  // regrowth into a buffer an earlier result handed back.
  const Core& c = usable();
  std::string out = json::text_buffer(json::result_capacity(c.last_text_size));
  json::write(c.state, out);
  c.last_text_size = out.size();
  return out;
}

Result<std::string> World::state_hash(std::string_view key) const {
  std::lock_guard lock(core_->turn);
  auto hash = snapshot::world_state_hash(key, usable().state);
  if (!hash) return fail(snapshot::msg::STATE_HASH, events::canon_error_name(hash.error()));
  return std::move(*hash);
}

World World::copy() const {
  std::lock_guard lock(core_->turn);
  const Core& from = usable();
  auto core = std::make_unique<Core>();
  core->state = json::deep_copy(from.state, core->arena);
  core->live_bytes = core->arena.bytes_used();
  return World(std::move(core));
}

std::vector<std::string> World::last_events() const {
  std::lock_guard lock(core_->turn);
  return usable().last_events;
}

std::size_t World::arena_bytes() const {
  std::lock_guard lock(core_->turn);
  return usable().arena.bytes_used();
}

}  // namespace vorn::resident
