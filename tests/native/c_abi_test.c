/* Every function of vorn.h called from plain C, the way a C host links the
 * shared library: results against the module's answers, errors with their
 * status and exact message, refusals of ill-formed text, and a resident world
 * that must agree with the entries it stands for. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn.h"

/* Each failed check adds one here, and main turns any nonzero count into exit status 1. */
static int failures = 0;

/* Reports and counts a failure without stopping, so one run lists every mismatch. */
static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAILED %s: %s\n", what, detail);
  ++failures;
}

/* Expands a literal or array into its pointer and its length without the closing NUL. On a plain
   pointer, sizeof would give the pointer's size instead. */
#define T(s) (s), (sizeof(s) - 1)

/* Checks a result's status and its text or message, then frees it. */
static void expect(const char* what, vorn_result* r, int status, const char* text) {
  /* A NULL result counts as a failure, and there is nothing to free. */
  if (r == NULL) {
    fail(what, "NULL result");
    return;
  }
  /* Compares a successful result's text and an error result's message, so one expected string
     serves both cases. */
  const char* got = r->status == VORN_OK ? r->text : r->message;
  size_t size = r->status == VORN_OK ? r->text_size : r->message_size;
  if (r->status != status) {
    char line[512];
    /* Quotes at most 300 bytes of what came back, which keeps the report inside the 512-byte line. */
    snprintf(line, sizeof line, "status %d, expected %d (%.300s)", (int)r->status, status, got ? got : "");
    fail(what, line);
  } else if (got == NULL || size != strlen(text) || memcmp(got, text, size) != 0 || got[size] != '\0') {
    fprintf(stderr, "  got:      %s\n  expected: %s\n", got ? got : "(null)", text);
    fail(what, "text differs");
  }
  /* Frees the result on every path except a NULL one, so the caller must not use r afterwards. */
  vorn_free(r);
}

/* The hero's hp is written as 2.0. The evaluate_action answer reports roll 2 and a final hp of 3,
   both without a fraction. */
static const char STATE[] =
    "{\"entities\":{\"hero\":{\"properties\":{\"hp\":2.0}}}}";
static const char CHECK[] =
    "{\"type\":\"check\",\"roll\":{\"type\":\"prop_ref\",\"target\":\"actor\",\"property\":\"hp\"},"
    "\"dc\":{\"type\":\"literal\",\"value\":0},\"degrees\":{\"success\":{\"condition\":{\"type\":\"delta_gte\","
    "\"value\":-9007199254740991},\"mutations\":[{\"type\":\"add_prop\",\"target\":\"actor\",\"property\":\"hp\","
    "\"value\":{\"type\":\"literal\",\"value\":1.0}}]}}}";
static const char KEY[] = "conformance-key-0001";
static const char ZERO_SIG[] = "0000000000000000000000000000000000000000000000000000000000000000";

/* Checks calls that take no resident world against fixed answers and exact error messages. */
static void plain_functions(void) {
  if (strcmp(vorn_version(), "3.1.1") != 0) fail("version", vorn_version());
  if (strcmp(vorn_unicode_version(), "15.0.0") != 0) fail("unicode_version", vorn_unicode_version());
  /* The most negative distance must still map to a band. */
  if (strcmp(vorn_band_from_distance_ft(INT64_MIN), "near") != 0) fail("band_from_distance_ft", "INT64_MIN");
  if (vorn_pcg32_next(0) != 174444157u) fail("pcg32_next", "seed 0");
  if (vorn_roll_die(0, 6) != 2u) fail("roll_die", "seed 0, d6");
  /* Rolling zero dice must sum to 0. */
  if (vorn_roll_dice(0, 0, 6) != 0u) fail("roll_dice", "no dice");

  expect("band_within", vorn_band_within(T("engaged"), T("engaged")), VORN_OK, "true");
  expect("band_within not a band", vorn_band_within(T("far"), T("nowhere")), VORN_OK, "false");
  expect("floor_div", vorn_floor_div(-7, 2), VORN_OK, "-4");
  /* Division errors come back as VALUE_ERROR results with exact messages, not as crashes.
     INT64_MIN / -1 is the one quotient that does not fit in 64 bits. */
  expect("floor_div by zero", vorn_floor_div(1, 0), VORN_VALUE_ERROR, "floor_div by zero");
  expect("floor_div overflow", vorn_floor_div(INT64_MIN, -1), VORN_VALUE_ERROR, "floor_div overflow (i64::MIN / -1)");
  /* Twelve values are passed with a count of 3. The expected ids 3, 5 and 7 are the first value of
     each group of four. */
  int64_t rows[] = {7, 10, 1, 9, 3, 12, 0, 12, 5, 10, 1, 9};
  expect("initiative_order_ids", vorn_initiative_order_ids(rows, 3), VORN_OK, "[3,5,7]");
  /* NULL with a count of 0 is accepted and gives an empty array. */
  expect("initiative_order_ids empty", vorn_initiative_order_ids(NULL, 0), VORN_OK, "[]");

  /* A NULL key and a NULL message, both of size zero, are accepted. */
  expect("hmac_sha256_hex", vorn_hmac_sha256_hex(NULL, 0, NULL, 0), VORN_OK,
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  expect("sign_record", vorn_sign_record((const uint8_t*)KEY, strlen(KEY), 0, T("EpochResolved"), T("{}"), T(ZERO_SIG)),
         VORN_OK, "396ec84b51e0fbb6cf962182d341cc817abfc1b43ccc5fdd4a93fe9fe8cb630b");
  /* Parse failures carry the JSON parser's message, including the line and column. */
  expect("sign_record bad payload", vorn_sign_record((const uint8_t*)KEY, strlen(KEY), 0, T("T"), T("{"), T(ZERO_SIG)),
         VORN_VALUE_ERROR, "invalid payload JSON: EOF while parsing an object at line 1 column 1");
  expect("world_state_hash", vorn_world_state_hash(T("conformance-world-key"), T("{}")), VORN_OK,
         "e7585eb6e85bce1a505de3e4f1bf1e21e386e758b00062fe28c8015e05c1eafd");
  /* NULL with size 0 is read as empty text, so it fails as JSON at column 0. By contrast, NULL
     with a nonzero size is an argument error, as in refusals. */
  expect("world_state_hash bad json", vorn_world_state_hash(T("k"), NULL, 0), VORN_VALUE_ERROR,
         "bad state json: EOF while parsing a value at line 1 column 0");
  /* Under the same key, the empty state hashes the same through both functions. */
  expect("global_region_hash", vorn_global_region_hash(T("conformance-world-key"), T("{}")), VORN_OK,
         "e7585eb6e85bce1a505de3e4f1bf1e21e386e758b00062fe28c8015e05c1eafd");

  expect("evaluate_action", vorn_evaluate_action(T(STATE), T(CHECK), T("hero"), T("orc"), 0), VORN_OK,
         "{\"dc\":0,\"degree\":\"success\",\"delta\":2,\"natural\":null,\"roll\":2,"
         "\"state\":{\"entities\":{\"hero\":{\"properties\":{\"hp\":3}}}}}");
  /* Both JSON arguments are broken, yet the error names the state, so the state is parsed first. */
  expect("evaluate_action reports the state first", vorn_evaluate_action(T("{"), T("{"), T("a"), NULL, 0, 0),
         VORN_VALUE_ERROR, "bad state json: EOF while parsing an object at line 1 column 1");
  expect("apply_triggered_mutations",
         vorn_apply_triggered_mutations(T(STATE), T("{\"type\":\"add_tag\"}"), T("hero"), NULL, 0, 0),
         VORN_VALUE_ERROR, "AST: mutations must be an array");
  expect("tick_epoch", vorn_tick_epoch(T("{\"worldId\":\"w\",\"epochNumber\":1}")), VORN_OK,
         "{\"event\":{\"actions_processed\":[],\"epoch_number\":1,\"event_type\":\"EpochResolved\","
         "\"pcg_steps_consumed\":0},\"rejected\":0,\"resolved\":0,\"state\":{\"epoch\":1}}");
  /* "e" followed by U+0301 is the decomposed form of é, and its NFC form is the single precomposed
     character. */
  expect("catch_up_epochs", vorn_catch_up_epochs(T("{\"worldId\":\"e\xcc\x81\",\"currentEpoch\":0,\"maxCatchup\":5}")),
         VORN_VALUE_ERROR, "world-epoch: non-NFC world_id (normalize to NFC first)");
  expect("resume_session", vorn_resume_session(T("{")), VORN_VALUE_ERROR,
         "world-session: bad input json: EOF while parsing an object at line 1 column 1");
  expect("tick_frame", vorn_tick_frame(T("{\"worldId\":\"w\",\"frameNumber\":1}")), VORN_OK,
         "{\"event\":{\"commands_processed\":[],\"event_type\":\"FrameResolved\",\"frame_number\":1,"
         "\"pcg_steps_consumed\":0},\"rejected\":0,\"resolved\":0,\"state\":{\"frame\":1}}");
  expect("reconcile_frames",
         vorn_reconcile_frames(T("{\"worldId\":\"e\xcc\x81\",\"correctedState\":{\"frame\":1},\"toFrame\":1}")),
         VORN_VALUE_ERROR, "world-frame: non-NFC world_id (normalize to NFC first)");
}

/* Text that is not well-formed UTF-8 never reaches the engine. */
static void refusals(void) {
  static const struct {
    const char* what;
    const char* bytes;
    size_t size;
    const char* message;
  } cases[] = {
      {"lone continuation", "a\x80", 2, "argument 'input_json': not well-formed UTF-8 at byte 1"},
      {"encoded surrogate", "{\xed\xa0\x80}", 5, "argument 'input_json': not well-formed UTF-8 at byte 1"},
      {"overlong slash", "\xc0\xaf", 2, "argument 'input_json': not well-formed UTF-8 at byte 0"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 4, "argument 'input_json': not well-formed UTF-8 at byte 0"},
      {"truncated sequence", "ok\xe2\x82", 4, "argument 'input_json': not well-formed UTF-8 at byte 2"},
      {"NULL with a size", NULL, 3, "argument 'input_json': NULL text of nonzero size"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* NULL bytes with a nonzero size expect ARGUMENT_ERROR; the other cases expect UNICODE_ERROR.
       Each message gives the offset where the bad sequence starts, e.g. byte 2 in "ok\xe2\x82". */
    int status = cases[i].bytes == NULL ? VORN_ARGUMENT_ERROR : VORN_UNICODE_ERROR;
    expect(cases[i].what, vorn_tick_frame(cases[i].bytes, cases[i].size), status, cases[i].message);
  }
  /* The refusal names the argument that holds the bad text. */
  expect("refused actor", vorn_evaluate_action(T(STATE), T(CHECK), "\xff", 1, NULL, 0, 0), VORN_UNICODE_ERROR,
         "argument 'actor': not well-formed UTF-8 at byte 0");
  /* Key and message both hold 0xFF, but the error names the message. */
  expect("refused message", vorn_hmac_sha256_hex((const uint8_t*)"\xff", 1, "\xff", 1), VORN_UNICODE_ERROR,
         "argument 'message': not well-formed UTF-8 at byte 0");
  /* A four-byte character is well-formed and reaches the engine. */
  expect("four-byte character", vorn_band_within(T("\xf0\x9f\x98\x80"), T("far")), VORN_OK, "false");
}

static const char WORLD_STATE[] =
    "{\"entities\":{\"hero\":{\"properties\":{\"hp\":10,\"dex\":3},\"tags\":[]},"
    "\"orc\":{\"properties\":{\"hp\":8,\"armor\":12},\"tags\":[]}}}";
/* "strike" subtracts 1d4 from the target's hp. */
static const char RULESET[] =
    "{\"strike\":{\"kind\":\"mutations\",\"mutations\":[{\"type\":\"sub_prop\",\"target\":\"target\","
    "\"property\":\"hp\",\"value\":{\"type\":\"dice\",\"equation\":\"1d4\"}}]}}";

static void worlds(void) {
  /* Starts as a non-NULL sentinel so the next check can see that a failed create sets it to NULL. */
  vorn_resident_world* world = (vorn_resident_world*)1;
  expect("world_create bad state", vorn_resident_world_create(T("[1,"), &world), VORN_VALUE_ERROR,
         "bad state json: EOF while parsing a value at line 1 column 3");
  if (world != NULL) fail("world_create bad state", "world not cleared");
  /* A successful create is OK with empty text. */
  expect("world_create", vorn_resident_world_create(T(WORLD_STATE), &world), VORN_OK, "");
  if (world == NULL) {
    fail("world_create", "no world");
    return;
  }

  /* The world's frame must be the tick_frame entry's frame, state included. */
  char input[1024];
  /* The entry-point input carries the state. The world's input below leaves it out because the
     world holds it; the catch_up check later shows such input is refused. */
  snprintf(input, sizeof input,
           "{\"worldId\":\"w\",\"frameNumber\":1,\"state\":%s,\"ruleset\":%s,\"playerEntities\":{\"p1\":\"hero\"},"
           "\"commands\":[{\"playerId\":\"p1\",\"seq\":1,\"actionId\":\"strike\",\"targetId\":\"orc\"}]}",
           WORLD_STATE, RULESET);
  vorn_result* entry = vorn_tick_frame(input, strlen(input));
  snprintf(input, sizeof input,
           "{\"worldId\":\"w\",\"frameNumber\":1,\"ruleset\":%s,\"playerEntities\":{\"p1\":\"hero\"},"
           "\"commands\":[{\"playerId\":\"p1\",\"seq\":1,\"actionId\":\"strike\",\"targetId\":\"orc\"}]}",
           RULESET);
  /* Copied before the frame, so the copy must keep the old state while the original advances. */
  vorn_resident_world* before = vorn_resident_world_copy(world);
  vorn_result* method = vorn_resident_world_tick_frame(world, input, strlen(input));
  vorn_result* state = vorn_resident_world_state_json(world);
  /* If a result is missing or failed, reports the first message available. */
  if (entry == NULL || method == NULL || state == NULL || entry->status != VORN_OK || method->status != VORN_OK) {
    fail("world_tick_frame", entry && entry->message ? entry->message : method && method->message ? method->message : "NULL");
  } else {
    /* entry = {"event":...,"rejected":..,"resolved":..,"state":S}; method = the same without the state */
    const char* cut = strstr(entry->text, ",\"state\":");
    /* head is the length of the entry's text up to its state field. */
    size_t head = cut ? (size_t)(cut - entry->text) : 0;
    /* The world's answer must equal that head followed by a single closing brace, hence a size of
       head + 1. */
    if (cut == NULL || method->text_size != head + 1 || memcmp(method->text, entry->text, head) != 0) {
      fail("world_tick_frame", method->text);
    }
    /* cut + 9 skips the 9 bytes of ,"state": so the world's state JSON must appear there. */
    if (cut == NULL || strncmp(cut + 9, state->text, state->text_size) != 0) fail("world_state_json", state->text);
  }
  vorn_free(entry);
  vorn_free(method);
  vorn_free(state);

  /* The copy kept the state from before the frame. */
  expect("world_copy", vorn_resident_world_state_json(before), VORN_OK,
         "{\"entities\":{\"hero\":{\"properties\":{\"dex\":3,\"hp\":10},\"tags\":[]},"
         "\"orc\":{\"properties\":{\"armor\":12,\"hp\":8},\"tags\":[]}}}");
  /* world_state_hash("conformance-world-key", WORLD_STATE) */
  expect("world_state_hash", vorn_resident_world_state_hash(before, T("conformance-world-key")), VORN_OK,
         "cf9f1cf7a6bf2d8fb6dd627043319f20b8485f5ab3a43092263300c79c70d1eb");
  /* The copy is freed on its own; the original world stays in use. */
  vorn_resident_world_free(before);

  /* Unlike the tick_epoch entry point, the world's answer holds no state. */
  expect("world_tick_epoch", vorn_resident_world_tick_epoch(world, T("{\"worldId\":\"w\",\"epochNumber\":1}")), VORN_OK,
         "{\"event\":{\"actions_processed\":[],\"epoch_number\":1,\"event_type\":\"EpochResolved\","
         "\"pcg_steps_consumed\":0},\"rejected\":0,\"resolved\":0}");
  expect("world_catch_up_epochs refuses a state",
         vorn_resident_world_catch_up_epochs(world, T("{\"worldId\":\"w\",\"state\":{},\"currentEpoch\":2,\"maxCatchup\":1}")),
         VORN_VALUE_ERROR, "world-epoch: a World's input must not hold \"state\": the world is that state");
  /* After the frame-1 tick above, reconciling to frame 1 replays nothing. */
  expect("world_reconcile_frames", vorn_resident_world_reconcile_frames(world, T("{\"worldId\":\"w\",\"toFrame\":1}")),
         VORN_OK, "{\"events\":[],\"framesReplayed\":0}");
  expect("world_evaluate_action", vorn_resident_world_evaluate_action(world, T("{\"type\":\"check\"}"), T("hero"), NULL, 0, 0),
         VORN_VALUE_ERROR, "AST: malformed expression node");
  /* The result lists each applied operation with the actor resolved to "hero". */
  expect("world_apply_triggered_mutations",
         vorn_resident_world_apply_triggered_mutations(world, T("[{\"type\":\"add_tag\",\"target\":\"actor\",\"tag\":\"x\"}]"),
                                              T("hero"), NULL, 0, 7),
         VORN_OK, "[{\"op\":\"add_tag\",\"tag\":\"x\",\"target\":\"hero\"}]");
  /* Every call above that failed left the world as the ones that succeeded made it. */
  expect("world state after the calls", vorn_resident_world_state_json(world), VORN_OK,
         "{\"entities\":{\"hero\":{\"properties\":{\"dex\":3,\"hp\":10},\"tags\":[\"x\"]},"
         "\"orc\":{\"properties\":{\"armor\":12,\"hp\":7},\"tags\":[]}},\"epoch\":1,\"frame\":1}");
  /* A NULL world is reported as an ARGUMENT_ERROR result. */
  expect("NULL world", vorn_resident_world_state_json(NULL), VORN_ARGUMENT_ERROR, "argument 'world': NULL");
  vorn_resident_world_free(world);
  /* Freeing NULL must be accepted. */
  vorn_resident_world_free(NULL);

  /* A zero-size allocation must still return a pointer that vorn_dealloc accepts. */
  void* block = vorn_alloc(0);
  if (block == NULL) fail("alloc", "vorn_alloc(0) returned NULL");
  vorn_dealloc(block);
}

int main(void) {
  plain_functions();
  refusals();
  worlds();
  /* Prints the count of failed checks and exits with 1. */
  if (failures != 0) {
    fprintf(stderr, "%d C ABI checks failed\n", failures);
    return 1;
  }
  puts("C ABI: every check passed");
  return 0;
}
