/* The engine for hosts that speak C: C and C# servers, game-engine plugins and
 * the WebAssembly build's JavaScript package. Every function here gives the
 * bytes the Python module gives for the same arguments.
 *
 * Text goes in as UTF-8 (a pointer and a size in bytes; NULL with size 0 is
 * the empty text) and is checked to be well-formed before the engine sees it.
 * A fallible call returns a vorn_result that the caller frees with
 * vorn_free. Its status says how it ended:
 *
 *   VORN_OK              text holds the result (NUL-terminated, text_size bytes)
 *   VORN_VALUE_ERROR     message holds the engine's message, exactly the text
 *                        the Python module raises as ValueError
 *   VORN_UNICODE_ERROR   an argument is not well-formed UTF-8; nothing ran
 *   VORN_ARGUMENT_ERROR  a NULL pointer where text or a world was needed
 *   VORN_MEMORY_ERROR    memory ran out; nothing changed
 *   VORN_INTERNAL_ERROR  a broken invariant inside the engine
 *
 * A call returns NULL only when memory for the result itself ran out.
 * Functions that cannot fail return their value directly. Worlds may be used
 * from any thread, one call at a time each; distinct worlds are independent.
 */
#ifndef VORN_H
#define VORN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORN_C_BUILD)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

typedef enum vorn_status {
  VORN_OK = 0,
  VORN_VALUE_ERROR = 1,
  VORN_UNICODE_ERROR = 2,
  VORN_ARGUMENT_ERROR = 3,
  VORN_MEMORY_ERROR = 4,
  VORN_INTERNAL_ERROR = 5
} vorn_status;

typedef struct vorn_result {
  int32_t status;        /* a vorn_status */
  const char* text;      /* on VORN_OK: the result; NULL otherwise */
  size_t text_size;
  const char* message;   /* otherwise: why; NULL on VORN_OK */
  size_t message_size;
} vorn_result;

/* A resident world: a state kept parsed between calls. */
typedef struct vorn_resident_world vorn_resident_world;

VORN_API void vorn_free(vorn_result* result);

/* Static texts: the engine's version and the Unicode version its NFC uses. */
VORN_API const char* vorn_version(void);
VORN_API const char* vorn_unicode_version(void);

/* --- numerics and combat ----------------------------------------------- */
VORN_API const char* vorn_band_from_distance_ft(int64_t feet);
/* text "true" or "false" */
VORN_API vorn_result* vorn_band_within(const char* band, size_t band_size, const char* max_band, size_t max_band_size);
VORN_API uint32_t vorn_roll_die(uint64_t seed, uint32_t sides);
VORN_API uint64_t vorn_roll_dice(uint64_t seed, uint32_t count, uint32_t sides);
VORN_API uint32_t vorn_pcg32_next(uint64_t seed);
/* text: the quotient in decimal */
VORN_API vorn_result* vorn_floor_div(int64_t a, int64_t b);
/* `rows` holds `count` rows of four: id, total, modifier, d20. text: the ids
 * in order as a JSON array of decimal integers. */
VORN_API vorn_result* vorn_initiative_order_ids(const int64_t* rows, size_t count);

/* --- signing and hashing ------------------------------------------------ */
/* The key is any bytes here; the two state hashes take a UTF-8 text key. */
VORN_API vorn_result* vorn_hmac_sha256_hex(const uint8_t* key, size_t key_size, const char* message,
                                           size_t message_size);
VORN_API vorn_result* vorn_sign_record(const uint8_t* key, size_t key_size, uint64_t seq, const char* type,
                                       size_t type_size, const char* payload_json, size_t payload_json_size,
                                       const char* prev_sig, size_t prev_sig_size);
VORN_API vorn_result* vorn_world_state_hash(const char* key, size_t key_size, const char* state_json,
                                            size_t state_json_size);
VORN_API vorn_result* vorn_global_region_hash(const char* key, size_t key_size, const char* regions_json,
                                              size_t regions_json_size);

/* --- actions and ticks (JSON text in, JSON text out) --------------------- */
/* A NULL target is no target; a non-NULL one of size 0 is the empty id. */
VORN_API vorn_result* vorn_evaluate_action(const char* state_json, size_t state_json_size, const char* check_json,
                                           size_t check_json_size, const char* actor, size_t actor_size,
                                           const char* target, size_t target_size, uint64_t seed);
VORN_API vorn_result* vorn_apply_triggered_mutations(const char* state_json, size_t state_json_size,
                                                     const char* mutations_json, size_t mutations_json_size,
                                                     const char* actor, size_t actor_size, const char* target,
                                                     size_t target_size, uint64_t seed);
VORN_API vorn_result* vorn_tick_epoch(const char* input_json, size_t input_json_size);
VORN_API vorn_result* vorn_catch_up_epochs(const char* input_json, size_t input_json_size);
VORN_API vorn_result* vorn_resume_session(const char* input_json, size_t input_json_size);
VORN_API vorn_result* vorn_tick_frame(const char* input_json, size_t input_json_size);
VORN_API vorn_result* vorn_reconcile_frames(const char* input_json, size_t input_json_size);

/* --- resident worlds ----------------------------------------------------- */
/* On VORN_OK stores the new world in *world (which the caller frees with
 * vorn_resident_world_free); the result's text is empty. */
VORN_API vorn_result* vorn_resident_world_create(const char* state_json, size_t state_json_size, vorn_resident_world** world);
VORN_API void vorn_resident_world_free(vorn_resident_world* world);
/* An independent world holding an equal state; NULL when memory ran out. */
VORN_API vorn_resident_world* vorn_resident_world_copy(const vorn_resident_world* world);
/* Each takes the entry's input without the state and returns the entry's
 * result without it; a failed call leaves the world unchanged. */
VORN_API vorn_result* vorn_resident_world_tick_epoch(vorn_resident_world* world, const char* input_json, size_t input_json_size);
VORN_API vorn_result* vorn_resident_world_catch_up_epochs(vorn_resident_world* world, const char* input_json, size_t input_json_size);
VORN_API vorn_result* vorn_resident_world_tick_frame(vorn_resident_world* world, const char* input_json, size_t input_json_size);
/* The world is the corrected state. */
VORN_API vorn_result* vorn_resident_world_reconcile_frames(vorn_resident_world* world, const char* input_json, size_t input_json_size);
VORN_API vorn_result* vorn_resident_world_evaluate_action(vorn_resident_world* world, const char* check_json, size_t check_json_size,
                                                 const char* actor, size_t actor_size, const char* target,
                                                 size_t target_size, uint64_t seed);
/* text: the mutations applied, written as a tick event records them. */
VORN_API vorn_result* vorn_resident_world_apply_triggered_mutations(vorn_resident_world* world, const char* mutations_json,
                                                           size_t mutations_json_size, const char* actor,
                                                           size_t actor_size, const char* target, size_t target_size,
                                                           uint64_t seed);
VORN_API vorn_result* vorn_resident_world_state_json(const vorn_resident_world* world);
VORN_API vorn_result* vorn_resident_world_state_hash(const vorn_resident_world* world, const char* key, size_t key_size);

/* --- memory for hosts that cannot hand over their own (WebAssembly) ------ */
/* NULL when memory ran out; vorn_alloc(0) returns a valid pointer. */
VORN_API void* vorn_alloc(size_t size);
VORN_API void vorn_dealloc(void* pointer);

#ifdef __cplusplus
}
#endif

#endif
