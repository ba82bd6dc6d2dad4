// The C ABI: a thin shell over the text forms and resident worlds. Each
// function checks its texts, calls the operation the Python module calls, and
// hands the outcome back in one block the caller frees with vorn_free.
#include "vorn.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_combat/initiative.hpp"
#include "vorn_combat/range_band.hpp"
#include "vorn_epoch/catch_up.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_events/record.hpp"
#include "vorn_frame/reconcile.hpp"
#include "vorn_frame/tick_frame.hpp"
#include "vorn_math/floor_div.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_resident/world.hpp"
#include "vorn_ruleset/action.hpp"
#include "vorn_session/resume.hpp"
#include "vorn_snapshot/state_hash.hpp"
#include "vorn_text/nfc.hpp"
#include "vorn_text/utf.hpp"

// Exposes the engine's text operations and resident worlds to C callers. Each entry point first
// refuses a null world and any text argument that is null with a nonzero size or is not
// well-formed UTF-8. It then runs the engine call inside `guarded`, which turns exceptions into
// status codes. The outcome comes back as a single heap block from `make_result`: the
// `vorn_result` header followed by a NUL-terminated copy of the text, released with `vorn_free`.
// Resident worlds are heap objects that the caller creates, copies and frees, and passes back into
// the `vorn_resident_world_*` calls between those steps.
struct vorn_resident_world {
  // The resident world owned by this handle; `vorn_resident_world_free` destroys it with `delete`.
  vorn::resident::World world;
};

// The JavaScript package reads results straight from the module's memory at
// these offsets.
#if defined(__wasm32__)
static_assert(offsetof(vorn_result, status) == 0 && offsetof(vorn_result, text) == 4 &&
              offsetof(vorn_result, text_size) == 8 && offsetof(vorn_result, message) == 12 &&
              offsetof(vorn_result, message_size) == 16);
#endif

namespace {

using vorn::Result;

// One allocation holds the struct and its text, so one free releases both.
vorn_result* make_result(vorn_status status, std::string_view text) {
  // One extra byte holds the terminating NUL. For the text "true" the block is sizeof(vorn_result)
  // + 5 bytes.
  auto* block = static_cast<char*>(std::malloc(sizeof(vorn_result) + text.size() + 1));
  // A failed malloc comes back to the caller as a null result, with no status at all.
  if (block == nullptr) return nullptr;
  auto* result = reinterpret_cast<vorn_result*>(block);
  char* copy = block + sizeof(vorn_result);
  // The copy is skipped for empty text, whose data pointer may be null; the NUL below still makes
  // the copy an empty C string.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  result->status = status;
  // Exactly one of text and message points at the copy, chosen by status; the other is null with
  // size 0.
  result->text = status == VORN_OK ? copy : nullptr;
  result->text_size = status == VORN_OK ? text.size() : 0;
  result->message = status == VORN_OK ? nullptr : copy;
  result->message_size = status == VORN_OK ? 0 : text.size();
  return result;
}

vorn_result* from(const Result<std::string>& outcome) {
  // An engine error value always maps to VORN_VALUE_ERROR, carrying the engine's message
  // unchanged.
  return outcome ? make_result(VORN_OK, *outcome) : make_result(VORN_VALUE_ERROR, outcome.error());
}

// Allocation failure and a broken invariant are the only exceptions the core
// raises. A build without exceptions (WebAssembly) traps on the first instead.
template <class Body>
vorn_result* guarded(Body&& body) {
#if defined(__cpp_exceptions)
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes a status rather than an exception crossing the C boundary.
    return make_result(VORN_MEMORY_ERROR, "out of memory");
  } catch (const std::length_error&) {  // a size beyond what a container can hold
    // std::length_error, thrown when a container is asked for more than it can hold, is reported
    // the same way as a failed allocation.
    return make_result(VORN_MEMORY_ERROR, "out of memory");
  } catch (const std::exception& e) {
    // Any other standard exception is reported as an internal error whose message is its what()
    // text.
    return make_result(VORN_INTERNAL_ERROR, e.what());
  } catch (...) {
    return make_result(VORN_INTERNAL_ERROR, "unknown internal failure");
  }
#else
  // With no exceptions in the build, the body's result is returned as is and failures trap inside
  // it.
  return body();
#endif
}

// One text argument as the caller passed it. The name is quoted in refusal messages, so it must
// match the parameter name the caller sees.
struct TextArg {
  const char* name;
  const char* data;
  std::size_t size;
};

// A null pointer becomes an empty view whatever the size. Callers run refuse_bad_text first, so a
// null pointer reaching this point always has size 0.
std::string_view view(const char* data, std::size_t size) { return data == nullptr ? std::string_view() : std::string_view(data, size); }

// Separates an absent target (a null pointer) from an empty one (a non-null pointer with size 0).
std::optional<std::string_view> optional_view(const char* data, std::size_t size) {
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, size);
}

// The first argument that cannot be read as text, as a failed result; null
// when every one can. Runs before the engine sees any of them.
vorn_result* refuse_bad_text(std::initializer_list<TextArg> texts) {
  // The arguments are checked in list order, and the first bad one decides the single message
  // returned.
  for (const TextArg& t : texts) {
    // A null pointer with size 0 is accepted and read as empty text.
    if (t.data == nullptr && t.size != 0) {
      return make_result(VORN_ARGUMENT_ERROR, std::string("argument '") + t.name + "': NULL text of nonzero size");
    }
    // first_ill_formed_utf8 yields the offset of the first bad byte. With a bad byte at offset 3
    // of actor, the message reads "argument 'actor': not well-formed UTF-8 at byte 3".
    if (auto at = vorn::text::first_ill_formed_utf8(view(t.data, t.size))) {
      return make_result(VORN_UNICODE_ERROR, std::string("argument '") + t.name +
                                                 "': not well-formed UTF-8 at byte " + std::to_string(*at));
    }
  }
  // Null here means the call may proceed.
  return nullptr;
}

vorn_result* refuse_null_world(const vorn_resident_world* world) {
  return world == nullptr ? make_result(VORN_ARGUMENT_ERROR, "argument 'world': NULL") : nullptr;
}

// The operation is a template argument, so each text entry point shares this refuse-then-guard
// sequence without taking a function pointer at run time.
template <Result<std::string> (*Operation)(std::string_view)>
vorn_result* input_entry(const char* input_json, std::size_t size) {
  if (vorn_result* refused = refuse_bad_text({{"input_json", input_json, size}})) return refused;
  return guarded([&] { return from(Operation(view(input_json, size))); });
}

template <Result<std::string> (vorn::resident::World::*Operation)(std::string_view)>
vorn_result* world_input_method(vorn_resident_world* world, const char* input_json, std::size_t size) {
  // A null world is reported before any text check, so a call with both a null world and bad text
  // names the world.
  if (vorn_result* refused = refuse_null_world(world)) return refused;
  if (vorn_result* refused = refuse_bad_text({{"input_json", input_json, size}})) return refused;
  return guarded([&] { return from((world->world.*Operation)(view(input_json, size))); });
}

}  // namespace

extern "C" {

// Releases the header and its text together, since make_result put both in one block; passing null
// is allowed, as with std::free.
void vorn_free(vorn_result* result) { std::free(result); }

// A static string; it must not be passed to vorn_free.
const char* vorn_version(void) { return VORN_VERSION; }

// Also not owned by the caller and not to be freed.
const char* vorn_unicode_version(void) { return vorn::text::UNICODE_VERSION.data(); }

// --- numerics and combat ----------------------------------------------------

const char* vorn_band_from_distance_ft(int64_t feet) {
  // The band names are literals, so the view's bytes end in a NUL.
  return vorn::combat::band_from_distance_ft(feet).data();
}

vorn_result* vorn_band_within(const char* band, size_t band_size, const char* max_band, size_t max_band_size) {
  // No guarded wrapper is used here; the result text is the literal "true" or "false".
  if (vorn_result* refused = refuse_bad_text({{"band", band, band_size}, {"max_band", max_band, max_band_size}})) {
    return refused;
  }
  bool within = vorn::combat::band_within(view(band, band_size), view(max_band, max_band_size));
  return make_result(VORN_OK, within ? "true" : "false");
}

// Seeds a fresh generator from seed for every call, so the same seed and sides always give the
// same roll.
uint32_t vorn_roll_die(uint64_t seed, uint32_t sides) { return vorn::math::Pcg32::seeded(seed).roll_die(sides); }

uint64_t vorn_roll_dice(uint64_t seed, uint32_t count, uint32_t sides) {
  return vorn::math::roll_dice(seed, count, sides);
}

// Applies the output step to the state left by seeding, without advancing the generator.
uint32_t vorn_pcg32_next(uint64_t seed) {
  return vorn::math::Pcg32::output(vorn::math::Pcg32::seeded(seed).state());
}

vorn_result* vorn_floor_div(int64_t a, int64_t b) {
  auto quotient = vorn::math::floor_div(a, b);
  // The engine's error message for a refused division is returned as VORN_VALUE_ERROR.
  if (!quotient) return make_result(VORN_VALUE_ERROR, quotient.error());
  // The quotient is returned as its decimal text.
  return make_result(VORN_OK, std::to_string(*quotient));
}

vorn_result* vorn_initiative_order_ids(const int64_t* rows, size_t count) {
  // rows is a flat array of four int64 values per row; a null pointer is accepted only when count
  // is 0.
  if (rows == nullptr && count != 0) return make_result(VORN_ARGUMENT_ERROR, "argument 'rows': NULL with a nonzero count");
  return guarded([&] {
    std::vector<vorn::combat::InitiativeRow> table(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Row i takes elements 4i through 4i+3. With count 2, rows[0] to rows[7] are read.
      for (std::size_t k = 0; k < 4; ++k) table[i][k] = rows[4 * i + k];
    }
    std::string text = "[";
    for (std::int64_t id : vorn::combat::initiative_order_ids(table)) {
      // A comma goes before every id except the first, because the text is longer than "[" only
      // after one has been written. An empty order gives "[]".
      if (text.size() > 1) text += ',';
      text += std::to_string(id);
    }
    text += ']';
    return make_result(VORN_OK, text);
  });
}

// --- signing and hashing ------------------------------------------------------

vorn_result* vorn_hmac_sha256_hex(const uint8_t* key, size_t key_size, const char* message, size_t message_size) {
  // The key is raw bytes, so it is only checked for null with a nonzero size, never for UTF-8; the
  // message must be UTF-8.
  if (key == nullptr && key_size != 0) return make_result(VORN_ARGUMENT_ERROR, "argument 'key': NULL bytes of nonzero size");
  if (vorn_result* refused = refuse_bad_text({{"message", message, message_size}})) return refused;
  return guarded([&] {
    return make_result(VORN_OK, vorn::events::hmac_sha256_hex(view(reinterpret_cast<const char*>(key), key_size),
                                                             view(message, message_size)));
  });
}

// The key is raw bytes here as well, while type, payload and previous signature must be UTF-8. The
// type appears as "type_" in refusal messages.
vorn_result* vorn_sign_record(const uint8_t* key, size_t key_size, uint64_t seq, const char* type, size_t type_size,
                              const char* payload_json, size_t payload_json_size, const char* prev_sig,
                              size_t prev_sig_size) {
  if (key == nullptr && key_size != 0) return make_result(VORN_ARGUMENT_ERROR, "argument 'key': NULL bytes of nonzero size");
  if (vorn_result* refused = refuse_bad_text({{"type_", type, type_size},
                                              {"payload_json", payload_json, payload_json_size},
                                              {"prev_sig", prev_sig, prev_sig_size}})) {
    return refused;
  }
  return guarded([&] {
    return from(vorn::events::sign_record_from_json(view(reinterpret_cast<const char*>(key), key_size), seq,
                                                    view(type, type_size), view(payload_json, payload_json_size),
                                                    view(prev_sig, prev_sig_size)));
  });
}

// Unlike the HMAC key, this key is text and must pass the UTF-8 check.
vorn_result* vorn_world_state_hash(const char* key, size_t key_size, const char* state_json, size_t state_json_size) {
  if (vorn_result* refused = refuse_bad_text({{"key", key, key_size}, {"state_json", state_json, state_json_size}})) {
    return refused;
  }
  return guarded([&] {
    return from(vorn::snapshot::world_state_hash_from_json(view(key, key_size), view(state_json, state_json_size)));
  });
}

// Uses the same key rule as vorn_world_state_hash; regions_json is handed to the engine unparsed.
vorn_result* vorn_global_region_hash(const char* key, size_t key_size, const char* regions_json,
                                     size_t regions_json_size) {
  if (vorn_result* refused =
          refuse_bad_text({{"key", key, key_size}, {"regions_json", regions_json, regions_json_size}})) {
    return refused;
  }
  return guarded([&] {
    return from(
        vorn::snapshot::global_region_hash_from_json(view(key, key_size), view(regions_json, regions_json_size)));
  });
}

// --- actions and ticks ----------------------------------------------------------

vorn_result* vorn_evaluate_action(const char* state_json, size_t state_json_size, const char* check_json,
                                  size_t check_json_size, const char* actor, size_t actor_size, const char* target,
                                  size_t target_size, uint64_t seed) {
  if (vorn_result* refused = refuse_bad_text({{"state_json", state_json, state_json_size},
                                              {"check_json", check_json, check_json_size},
                                              {"actor", actor, actor_size},
                                              {"target", target, target == nullptr ? 0 : target_size}})) {
    return refused;
  }
  return guarded([&] {
    return from(vorn::ruleset::evaluate_action_from_json(view(state_json, state_json_size),
                                                         view(check_json, check_json_size), view(actor, actor_size),
                                                         optional_view(target, target_size), seed));
  });
}

// Uses the same argument rules as vorn_evaluate_action, with mutations_json in place of
// check_json.
vorn_result* vorn_apply_triggered_mutations(const char* state_json, size_t state_json_size, const char* mutations_json,
                                            size_t mutations_json_size, const char* actor, size_t actor_size,
                                            const char* target, size_t target_size, uint64_t seed) {
  if (vorn_result* refused = refuse_bad_text({{"state_json", state_json, state_json_size},
                                              {"mutations_json", mutations_json, mutations_json_size},
                                              {"actor", actor, actor_size},
                                              {"target", target, target == nullptr ? 0 : target_size}})) {
    return refused;
  }
  return guarded([&] {
    return from(vorn::ruleset::apply_triggered_mutations_from_json(
        view(state_json, state_json_size), view(mutations_json, mutations_json_size), view(actor, actor_size),
        optional_view(target, target_size), seed));
  });
}

// Each of the five text entry points below takes one JSON input and goes through input_entry.
vorn_result* vorn_tick_epoch(const char* input_json, size_t input_json_size) {
  return input_entry<vorn::epoch::tick_epoch_from_json>(input_json, input_json_size);
}

vorn_result* vorn_catch_up_epochs(const char* input_json, size_t input_json_size) {
  return input_entry<vorn::epoch::catch_up_epochs_from_json>(input_json, input_json_size);
}

vorn_result* vorn_resume_session(const char* input_json, size_t input_json_size) {
  return input_entry<vorn::session::resume_from_json>(input_json, input_json_size);
}

vorn_result* vorn_tick_frame(const char* input_json, size_t input_json_size) {
  return input_entry<vorn::frame::tick_frame_from_json>(input_json, input_json_size);
}

vorn_result* vorn_reconcile_frames(const char* input_json, size_t input_json_size) {
  return input_entry<vorn::frame::reconcile_frames_from_json>(input_json, input_json_size);
}

// --- resident worlds ---------------------------------------------------------------

vorn_result* vorn_resident_world_create(const char* state_json, size_t state_json_size, vorn_resident_world** world) {
  // Without an out-pointer there is nowhere to return the world, so the call is refused before
  // anything else.
  if (world == nullptr) return make_result(VORN_ARGUMENT_ERROR, "argument 'world': NULL");
  *world = nullptr;
  if (vorn_result* refused = refuse_bad_text({{"state_json", state_json, state_json_size}})) return refused;
  return guarded([&] {
    auto created = vorn::resident::World::from_json(view(state_json, state_json_size));
    // A state the engine refuses is reported as VORN_VALUE_ERROR and no world is made.
    if (!created) return make_result(VORN_VALUE_ERROR, created.error());
    vorn_result* result = make_result(VORN_OK, "");
    // The handle is only allocated once the OK result exists, so a null result never leaves a
    // world that the caller cannot see.
    if (result != nullptr) *world = new vorn_resident_world{std::move(*created)};
    return result;
  });
}

// delete on null does nothing, so freeing a null handle is allowed.
void vorn_resident_world_free(vorn_resident_world* world) { delete world; }

// Returns a handle rather than a result, so every failure reads as null with no message.
vorn_resident_world* vorn_resident_world_copy(const vorn_resident_world* world) {
  if (world == nullptr) return nullptr;
#if defined(__cpp_exceptions)
  try {
    return new vorn_resident_world{world->world.copy()};
  } catch (const std::exception&) {
    return nullptr;
  }
#else
  return new vorn_resident_world{world->world.copy()};
#endif
}

// The four world methods that take one JSON input go through world_input_method, which checks the
// world before the text.
vorn_result* vorn_resident_world_tick_epoch(vorn_resident_world* world, const char* input_json, size_t input_json_size) {
  return world_input_method<&vorn::resident::World::tick_epoch>(world, input_json, input_json_size);
}

vorn_result* vorn_resident_world_catch_up_epochs(vorn_resident_world* world, const char* input_json, size_t input_json_size) {
  return world_input_method<&vorn::resident::World::catch_up_epochs>(world, input_json, input_json_size);
}

vorn_result* vorn_resident_world_tick_frame(vorn_resident_world* world, const char* input_json, size_t input_json_size) {
  return world_input_method<&vorn::resident::World::tick_frame>(world, input_json, input_json_size);
}

vorn_result* vorn_resident_world_reconcile_frames(vorn_resident_world* world, const char* input_json, size_t input_json_size) {
  return world_input_method<&vorn::resident::World::reconcile_frames>(world, input_json, input_json_size);
}

// Takes the same arguments as vorn_evaluate_action, except that the state comes from the world
// rather than from text.
vorn_result* vorn_resident_world_evaluate_action(vorn_resident_world* world, const char* check_json, size_t check_json_size,
                                        const char* actor, size_t actor_size, const char* target, size_t target_size,
                                        uint64_t seed) {
  if (vorn_result* refused = refuse_null_world(world)) return refused;
  if (vorn_result* refused = refuse_bad_text({{"check_json", check_json, check_json_size},
                                              {"actor", actor, actor_size},
                                              {"target", target, target == nullptr ? 0 : target_size}})) {
    return refused;
  }
  return guarded([&] {
    return from(world->world.evaluate_action(view(check_json, check_json_size), view(actor, actor_size),
                                             optional_view(target, target_size), seed));
  });
}

vorn_result* vorn_resident_world_apply_triggered_mutations(vorn_resident_world* world, const char* mutations_json,
                                                  size_t mutations_json_size, const char* actor, size_t actor_size,
                                                  const char* target, size_t target_size, uint64_t seed) {
  if (vorn_result* refused = refuse_null_world(world)) return refused;
  if (vorn_result* refused = refuse_bad_text({{"mutations_json", mutations_json, mutations_json_size},
                                              {"actor", actor, actor_size},
                                              {"target", target, target == nullptr ? 0 : target_size}})) {
    return refused;
  }
  return guarded([&] {
    return from(world->world.apply_triggered_mutations(view(mutations_json, mutations_json_size),
                                                       view(actor, actor_size), optional_view(target, target_size),
                                                       seed));
  });
}

// Returns the world's current state as JSON text with VORN_OK.
vorn_result* vorn_resident_world_state_json(const vorn_resident_world* world) {
  if (vorn_result* refused = refuse_null_world(world)) return refused;
  return guarded([&] { return make_result(VORN_OK, world->world.state_json()); });
}

vorn_result* vorn_resident_world_state_hash(const vorn_resident_world* world, const char* key, size_t key_size) {
  if (vorn_result* refused = refuse_null_world(world)) return refused;
  // The key must be well-formed UTF-8 text, as in vorn_world_state_hash.
  if (vorn_result* refused = refuse_bad_text({{"key", key, key_size}})) return refused;
  return guarded([&] { return from(world->world.state_hash(view(key, key_size))); });
}

// --- memory ---------------------------------------------------------------------------

void* vorn_alloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

// Releases a block from vorn_alloc.
void vorn_dealloc(void* pointer) { std::free(pointer); }

}  // extern "C"
