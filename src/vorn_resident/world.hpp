#pragma once
// A world that stays parsed between calls, for a server that ticks it frame
// after frame: each call costs what its commands cost, not what the world
// weighs. Its results and its state are byte-identical to chaining the JSON
// entries, each call's input holding the state the previous one returned.
//
// Threads may share a world: each call takes the world's own lock for its
// whole length, so calls on one world take turns (and a copy, a hash or the
// state text sees no call half done) while calls on different worlds run in
// parallel. Moving or destroying a world is not such a call: nothing else
// may be using it then.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_base/result.hpp"

namespace vorn::resident {

class World {
 public:
  // Any JSON value a tick input's "state" member can carry (so nested one
  // level less deep than the reader admits at the top); "bad state json:
  // ..." else.
  [[nodiscard]] static Result<World> from_json(std::string_view state_json);

  World(World&&) noexcept;
  World& operator=(World&&) noexcept;
  ~World();

  // Each takes the entry's input without the state member and returns the
  // entry's result without it, changing the world as the returned state
  // would be. A failed call raises the entry's message and changes nothing.
  // A call that runs out of memory throws std::bad_alloc, the world as it
  // was; should undoing it run out too, the world refuses every method.
  [[nodiscard]] Result<std::string> tick_epoch(std::string_view input_json);
  [[nodiscard]] Result<std::string> catch_up_epochs(std::string_view input_json);
  [[nodiscard]] Result<std::string> tick_frame(std::string_view input_json);
  // The world is the corrected state.
  [[nodiscard]] Result<std::string> reconcile_frames(std::string_view input_json);
  [[nodiscard]] Result<std::string> evaluate_action(std::string_view check_json, std::string_view actor,
                                                    std::optional<std::string_view> target, std::uint64_t seed);
  // Returns the mutations applied, written as a tick event records them.
  [[nodiscard]] Result<std::string> apply_triggered_mutations(std::string_view mutations_json, std::string_view actor,
                                                              std::optional<std::string_view> target,
                                                              std::uint64_t seed);

  // The state as an entry's "state" member would be written.
  [[nodiscard]] std::string state_json() const;
  // world_state_hash(key, state_json()), without writing the text.
  [[nodiscard]] Result<std::string> state_hash(std::string_view key) const;
  // An independent world holding an equal state.
  [[nodiscard]] World copy() const;

  // Memory the world's tree holds, replaced values included until the next
  // compaction.
  [[nodiscard]] std::size_t arena_bytes() const;

 private:
  struct Core;
  explicit World(std::unique_ptr<Core> core);
  template <class Body>
  Result<std::string> call(Body&& body);
  void compact_if_worth_it();
  // The core, unless a failed call could not be undone: then every method
  // refuses (std::bad_alloc), reads and copies included, rather than hand
  // out a half-restored state.
  Core& usable() const;

  std::unique_ptr<Core> core_;
};

}  // namespace vorn::resident
