/*
 * Tests that a WorkingState rolls back every write of a trigger list or check that fails, so the
 * serialized JSON comes back byte for byte. The caller's Pcg32 still keeps every die drawn before
 * the failure. Scene pairs a parsed document with a WorkingState over its root and arena. The
 * helpers trigger and check run the rules with actor "a" and no target unless told otherwise. Most
 * tests compare against the text saved beforehand, or against a control Scene that gets the same
 * later actions without the failed one. Several tests check that tag selections made after a
 * rollback see the restored tags, whether the selection index was built before or during the
 * failed run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_json/reader.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_ruleset/action.hpp"
#include "vorn_ruleset/working_state.hpp"

namespace vorn::ruleset {
namespace {

// Aborts instead of returning an error, because every caller needs a Document and a fixture that
// does not parse is a bug in the test. ADD_FAILURE records the reason first.
json::Document parse_or_die(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) {
    ADD_FAILURE() << "test JSON does not parse: " << doc.error();
    std::abort();
  }
  return std::move(*doc);
}

// A world over its own document; the document outlives every write.
struct Scene {
  // doc is declared before world, so it is built first and world can take its root and arena.
  // Swapping the two members would hand world an unbuilt document.
  explicit Scene(std::string_view text) : doc(parse_or_die(text)), world(doc.root, doc.arena) {}
  // Serializes the live root. Comparing these strings byte for byte is how the tests decide that
  // nothing changed.
  std::string text() const { return json::to_string(doc.root); }

  json::Document doc;
  WorkingState world;
};

struct Rules {
  // Rules are passed on only as a const root, so the rule document is never written.
  explicit Rules(std::string_view text) : doc(parse_or_die(text)) {}
  const json::Value& root() const { return doc.root; }

  json::Document doc;
};

Result<MutationsResolution> trigger(Scene& scene, const Rules& rules, math::DieRoller& roller,
                                    std::optional<std::string_view> target = std::nullopt,
                                    std::string_view actor = "a") {
  // A target id that is not yet in entities still works: the tests below show such a target
  // created as a new entity, and then removed on rollback.
  return apply_triggered_mutations_with_rng(scene.world, rules.root(), actor, target, roller);
}

Result<ActionResult> check(Scene& scene, const Rules& rules, math::DieRoller& roller,
                           std::optional<std::string_view> target = std::nullopt, std::string_view actor = "a") {
  return evaluate_action_with_rng(scene.world, rules.root(), actor, target, roller);
}

// Concatenation through append: GCC 12 warns falsely on `"literal" + std::string`.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Keeps the target of each applied mutation in order, so tests can check the order foreach_target
// visits entities and the sequence of writes.
std::vector<std::string> targets_of(const std::vector<AppliedMutation>& applied) {
  std::vector<std::string> out;
  for (const AppliedMutation& m : applied) out.emplace_back(m.target);
  return out;
}

// Entities with awkward shapes: b has a non-string tag, c has tags as a string, d has no tags, and
// e has an extra nested field. The mp value 2.0 must also serialize back unchanged after a
// rollback.
constexpr std::string_view STATE = R"({
  "epoch": 7,
  "entities": {
    "a": {"properties": {"hp": 5, "mp": 2.0}, "tags": ["hero", "x"], "name": "Ada"},
    "b": {"properties": {"hp": 1}, "tags": ["t", "u", 3]},
    "c": {"properties": {}, "tags": "odd"},
    "d": {"properties": {"hp": 9}},
    "e": {"properties": {"hp": 2}, "tags": ["t"], "extra": {"nested": [1, 2]}}
  }
})";

// Creates an entity, changes properties, adds and removes tags, then fails.
constexpr std::string_view BUSY_THEN_FAIL = R"([
  {"type": "set_prop", "target": "target", "property": "hp", "value": {"type": "dice", "equation": "3d6"}},
  {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 4}},
  {"type": "set_prop", "target": "actor", "property": "fresh", "value": {"type": "literal", "value": 1}},
  {"type": "add_prop", "target": "actor", "property": "mp", "value": {"type": "literal", "value": 1}},
  {"type": "add_tag", "target": "actor", "tag": "z"},
  {"type": "remove_tag", "target": "actor", "tag": "hero"},
  {"type": "add_tag", "target": "target", "tag": "t"},
  {"type": "foreach_target", "select": {"tag": "t"}, "mutations": [
    {"type": "remove_tag", "target": "each", "tag": "u"},
    {"type": "add_prop", "target": "each", "property": "hp", "value": {"type": "dice", "equation": "1d20"}}
  ]},
  {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}
])";

TEST(WorkingStateJournal, FailedTriggerListLeavesTheStateByteIdentical) {
  // The target "new" is not in STATE, so the first mutation creates it, and the rollback must
  // remove it again.
  Scene scene(STATE);
  const std::string before = scene.text();
  Rules rules(BUSY_THEN_FAIL);
  math::Pcg32 rng = math::Pcg32::seeded(7);
  auto r = trigger(scene, rules, rng, "new");
  ASSERT_FALSE(r.has_value());
  // Actor a's hp goes 5 + 4 = 9, and the last node adds 9007199254740991 to make 9007199254741000.
  // That is past the JS-safe limit, so the list fails at its final step.
  EXPECT_EQ(r.error(), "AST: mutated property must be a JS-safe integer: 9007199254741000");
  EXPECT_EQ(scene.text(), before);
}

TEST(WorkingStateJournal, FailedCheckLeavesTheStateByteIdentical) {
  Scene scene(STATE);
  const std::string before = scene.text();
  // A check whose success degree runs the same busy list. The identical error shows those
  // mutations really ran before the rollback.
  std::string text = R"({"type": "check", "roll": {"type": "dice", "equation": "1d20"},
    "dc": {"type": "literal", "value": 0},
    "degrees": {"success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": )";
  text += BUSY_THEN_FAIL;
  text += "}}}";
  Rules rules(text);
  math::Pcg32 rng = math::Pcg32::seeded(7);
  auto r = check(scene, rules, rng, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "AST: mutated property must be a JS-safe integer: 9007199254741000");
  EXPECT_EQ(scene.text(), before);
}

TEST(WorkingStateJournal, FailureOnOddEntitiesRestoresThem) {
  // an actor whose tags are not an array, and one without tags at all
  Scene scene(STATE);
  const std::string before = scene.text();
  Rules rules(R"([
    {"type": "add_tag", "target": "actor", "tag": "q"},
    {"type": "remove_tag", "target": "target", "tag": "q"},
    {"type": "add_prop", "target": "target", "property": "hp", "value": {"type": "literal", "value": 1}},
    {"type": "set_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 1}},
    {"type": "add_tag", "target": "each-less", "tag": "q"}
  ])");
  math::Pcg32 rng = math::Pcg32::seeded(1);
  // the last node is refused by validation: nothing may have been touched
  auto r = trigger(scene, rules, rng, "d", "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "AST: unknown target ref: each-less");
  EXPECT_EQ(scene.text(), before);

  Rules failing(R"([
    {"type": "add_tag", "target": "actor", "tag": "q"},
    {"type": "remove_tag", "target": "target", "tag": "q"},
    {"type": "add_prop", "target": "target", "property": "hp", "value": {"type": "literal", "value": 1}},
    {"type": "set_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": -1}},
    {"type": "set_prop", "target": "target", "property": "gone", "value": {"type": "prop_ref", "target": "target", "property": "x"}},
    {"type": "add_tag", "target": "target", "tag": "q"},
    {"type": "sub_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}
  ])");
  auto f = trigger(scene, failing, rng, "d", "c");
  ASSERT_FALSE(f.has_value());
  // c's hp is set to -1, then 9007199254740991 is subtracted to give -9007199254740992, one below
  // the negative safe limit. By then c has a tag added, d has had a tag removed and re-added, its
  // hp changed, and a property copied from a missing one.
  EXPECT_EQ(f.error(), "AST: mutated property must be a JS-safe integer: -9007199254740992");
  EXPECT_EQ(scene.text(), before);
}

TEST(WorkingStateJournal, EntityWithoutPropertiesFailsWithoutChange) {
  // Actor a has no properties object. The list first raises b's hp and tags a, and only the third
  // node fails on a's properties. The two earlier writes must both be undone.
  Scene scene(R"({"entities": {"a": {"tags": ["t"]}, "b": {"properties": {"hp": 1}, "tags": []}}})");
  const std::string before = scene.text();
  Rules rules(R"([
    {"type": "add_prop", "target": "target", "property": "hp", "value": {"type": "literal", "value": 1}},
    {"type": "add_tag", "target": "actor", "tag": "u"},
    {"type": "set_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 1}}
  ])");
  math::Pcg32 rng = math::Pcg32::seeded(0);
  auto r = trigger(scene, rules, rng, "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "AST: entity.properties must be an object");
  EXPECT_EQ(scene.text(), before);
}

// --- the caller's generator ------------------------------------------------------------

TEST(WorkingStateJournal, RolledBackTriggerStillAdvancesTheGenerator) {
  Scene scene(STATE);
  Rules rules(BUSY_THEN_FAIL);
  math::Pcg32 rng = math::Pcg32::seeded(99);
  // A copy advanced by the same draws, in the same order, as the failed run: 3d6 for the new
  // entity comes first because that node comes first. Equal state and step count show the world
  // was rolled back but the generator was not.
  math::Pcg32 expected = rng;
  for (int i = 0; i < 3; ++i) expected.roll_die(6);  // the new entity's hp
  for (int i = 0; i < 3; ++i) expected.roll_die(20);  // b, e and the new entity, all tagged "t"
  ASSERT_FALSE(trigger(scene, rules, rng, "new").has_value());
  EXPECT_EQ(rng.state(), expected.state());
  EXPECT_EQ(rng.steps(), expected.steps());
}

TEST(WorkingStateJournal, RolledBackCheckStillAdvancesTheGenerator) {
  Scene scene(STATE);
  const std::string before = scene.text();
  // Draw order is the roll (1d20), the dc (2d12), then the 2d6 in the success mutations. The bound
  // of -100 makes the success degree match any roll, so all five dice are drawn before add_tag
  // fails for lack of a target.
  Rules rules(R"({"type": "check", "roll": {"type": "dice", "equation": "1d20"},
    "dc": {"type": "dice", "equation": "2d12"},
    "degrees": {
      "success": {"condition": {"type": "delta_gte", "value": -100}, "mutations": [
        {"type": "set_prop", "target": "actor", "property": "dmg", "value": {"type": "dice", "equation": "2d6"}},
        {"type": "add_tag", "target": "target", "tag": "hit"}
      ]}}})");
  math::Pcg32 rng = math::Pcg32::seeded(5);
  math::Pcg32 expected = rng;
  expected.roll_die(20);
  expected.roll_die(12);
  expected.roll_die(12);
  expected.roll_die(6);
  expected.roll_die(6);
  auto r = check(scene, rules, rng);  // no target: the second mutation fails
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "AST: action references target but none supplied");
  EXPECT_EQ(scene.text(), before);
  EXPECT_EQ(rng.state(), expected.state());
  EXPECT_EQ(rng.steps(), expected.steps());
}

TEST(WorkingStateJournal, FailureWhileRollingKeepsTheDiceDrawnSoFar) {
  Scene scene(STATE);
  // The roll adds 3d8 to the target's hp. With no target, prop_ref fails after the three d8 draws,
  // so the dc's 1d20 is never drawn.
  Rules rules(R"({"type": "check",
    "roll": {"type": "math", "op": "add", "left": {"type": "dice", "equation": "3d8"},
             "right": {"type": "prop_ref", "target": "target", "property": "hp"}},
    "dc": {"type": "dice", "equation": "1d20"}, "degrees": {}})");
  math::Pcg32 rng = math::Pcg32::seeded(11);
  math::Pcg32 expected = rng;
  for (int i = 0; i < 3; ++i) expected.roll_die(8);
  ASSERT_FALSE(check(scene, rules, rng).has_value());
  EXPECT_EQ(rng.state(), expected.state());
  EXPECT_EQ(rng.steps(), expected.steps());
}

TEST(WorkingStateJournal, RejectedActionsDrawNothing) {
  Scene scene(STATE);
  const std::string before = scene.text();
  math::Pcg32 rng = math::Pcg32::seeded(3);
  const math::Pcg32 start = rng;
  // bad_check has an unknown mutation type. bad_list puts delta_gte in a trigger list, and it is
  // refused even though its 1d20 node comes first. Both are rejected before anything runs, so the
  // generator must stay at start.
  Rules bad_check(R"({"type": "check", "roll": {"type": "dice", "equation": "1d20"},
    "dc": {"type": "literal", "value": 1},
    "degrees": {"success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": [{"type": "nope"}]}}})");
  EXPECT_FALSE(check(scene, bad_check, rng).has_value());
  Rules bad_list(R"([{"type": "set_prop", "target": "actor", "property": "hp",
    "value": {"type": "dice", "equation": "1d20"}}, {"type": "if", "condition": {"type": "delta_gte", "value": 0},
    "then": []}])");
  auto r = trigger(scene, bad_list, rng);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "AST: delta_gte is not valid in trigger context");
  EXPECT_EQ(rng.state(), start.state());
  EXPECT_EQ(rng.steps(), start.steps());
  EXPECT_EQ(scene.text(), before);
}

// --- the tag index after a rollback ------------------------------------------------------

// Visits every "t" entity, marking it and recording the order.
constexpr std::string_view MARK_T = R"([{"type": "foreach_target", "select": {"tag": "t"}, "mutations": [
  {"type": "add_prop", "target": "each", "property": "seen", "value": {"type": "literal", "value": 1}}]}])";

// Tags target t plus a tag no entity has, then fails on the actor: 5 + 9007199254740991 is past
// the safe limit.
constexpr std::string_view TAG_D_THEN_FAIL = R"([
  {"type": "add_tag", "target": "target", "tag": "t"},
  {"type": "add_tag", "target": "target", "tag": "brand-new"},
  {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}
])";

// The selection runs after the target is tagged, so the index picks up the new tag during the
// failed run.
constexpr std::string_view TAG_D_SELECT_THEN_FAIL = R"([
  {"type": "add_tag", "target": "target", "tag": "t"},
  {"type": "foreach_target", "select": {"tag": "t"}, "mutations": [
    {"type": "add_prop", "target": "each", "property": "hp", "value": {"type": "literal", "value": 100}}]},
  {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}
])";

// Removes t from the target, which should be b or e, then fails.
constexpr std::string_view UNTAG_B_THEN_FAIL = R"([
  {"type": "remove_tag", "target": "target", "tag": "t"},
  {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}
])";

// Like UNTAG_B_THEN_FAIL, but a selection runs between the untag and the failure, so the index
// sees the tag gone before the rollback.
constexpr std::string_view UNTAG_B_SELECT_THEN_FAIL = R"([
  {"type": "remove_tag", "target": "target", "tag": "t"},
  {"type": "foreach_target", "select": {"tag": "t"}, "mutations": [
    {"type": "add_prop", "target": "each", "property": "hp", "value": {"type": "literal", "value": 100}}]},
  {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}
])";

struct IndexCase {
  const char* name;
  std::string_view failing;
  const char* target;
  bool index_first;  // run a selection before the failing action, so the index exists already
  // Expected order of the "each" targets in the next MARK_T run: STATE's own t-tagged entities, b
  // then e.
  std::vector<std::string> visited;
};

class TagIndexAfterRollback : public ::testing::TestWithParam<IndexCase> {};

TEST_P(TagIndexAfterRollback, NextSelectionSeesTheRestoredTags) {
  const IndexCase& c = GetParam();
  Scene scene(STATE);
  Scene control(STATE);
  Rules mark(MARK_T);
  Rules failing(c.failing);
  // MARK_T draws no dice, so sharing one generator between scene and control does not change what
  // either one does.
  math::Pcg32 rng = math::Pcg32::seeded(0);
  if (c.index_first) {
    ASSERT_TRUE(trigger(scene, mark, rng).has_value());
    ASSERT_TRUE(trigger(control, mark, rng).has_value());
  }
  const std::string before = scene.text();
  auto f = trigger(scene, failing, rng, c.target);
  ASSERT_FALSE(f.has_value());
  // The text check alone cannot catch a stale index, so the selection below must also visit
  // exactly c.visited.
  ASSERT_EQ(scene.text(), before);

  auto r = trigger(scene, mark, rng);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(targets_of(r->applied), c.visited);
  auto expected = trigger(control, mark, rng);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(targets_of(expected->applied), c.visited);
  // control never saw the failed run; matching its text after both marks shows the "seen" writes
  // landed on the same entities.
  EXPECT_EQ(scene.text(), control.text());
}

INSTANTIATE_TEST_SUITE_P(
    WorkingStateJournal, TagIndexAfterRollback,
    ::testing::Values(IndexCase{"AddedTagIndexedBefore", TAG_D_THEN_FAIL, "d", true, {"b", "e"}},
                      IndexCase{"AddedTagIndexedBeforeOnNewEntity", TAG_D_THEN_FAIL, "ghost", true, {"b", "e"}},
                      IndexCase{"AddedTagIndexedDuring", TAG_D_SELECT_THEN_FAIL, "d", false, {"b", "e"}},
                      IndexCase{"AddedTagIndexedDuringOnNewEntity", TAG_D_SELECT_THEN_FAIL, "ghost", false,
                                {"b", "e"}},
                      IndexCase{"AddedTagIndexedBeforeAndDuring", TAG_D_SELECT_THEN_FAIL, "d", true, {"b", "e"}},
                      IndexCase{"RemovedTagIndexedBefore", UNTAG_B_THEN_FAIL, "b", true, {"b", "e"}},
                      IndexCase{"RemovedTagIndexedDuring", UNTAG_B_SELECT_THEN_FAIL, "b", false, {"b", "e"}},
                      IndexCase{"RemovedTagIndexedBeforeAndDuring", UNTAG_B_SELECT_THEN_FAIL, "e", true,
                                {"b", "e"}}),
    [](const ::testing::TestParamInfo<IndexCase>& param_info) { return std::string(param_info.param.name); });

TEST(WorkingStateJournal, CommittedTagChangesStayIndexedAcrossALaterRollback) {
  Scene scene(STATE);
  Rules mark(MARK_T);
  math::Pcg32 rng = math::Pcg32::seeded(0);
  // The first mark builds the index before the tags change.
  ASSERT_TRUE(trigger(scene, mark, rng).has_value());  // builds the index
  Rules retag(R"([{"type": "add_tag", "target": "target", "tag": "t"},
                  {"type": "remove_tag", "target": "actor", "tag": "t"}])");
  // Actor b loses t and target d gains it, and this run succeeds, so the tagged set becomes d and
  // e.
  ASSERT_TRUE(trigger(scene, retag, rng, "d", "b").has_value());
  const std::string committed = scene.text();
  Rules failing(UNTAG_B_SELECT_THEN_FAIL);
  ASSERT_FALSE(trigger(scene, failing, rng, "d").has_value());
  EXPECT_EQ(scene.text(), committed);
  auto r = trigger(scene, mark, rng);
  ASSERT_TRUE(r.has_value());
  // The failed run untagged d and then selected. Rollback must restore d's committed tag, not the
  // tagged set from STATE, so d and e are visited.
  EXPECT_EQ(targets_of(r->applied), (std::vector<std::string>{"d", "e"}));
}

// --- later actions see exactly the restored world ------------------------------------------

TEST(WorkingStateJournal, ActionAfterARollbackMatchesAFreshWorld) {
  Scene scene(STATE);
  Scene control(STATE);
  Rules failing(BUSY_THEN_FAIL);
  Rules follow(R"([
    {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "dice", "equation": "2d10"}},
    {"type": "add_tag", "target": "target", "tag": "t"},
    {"type": "foreach_target", "select": {"tag": "t"}, "mutations": [
      {"type": "remove_tag", "target": "each", "tag": "u"},
      {"type": "set_prop", "target": "each", "property": "was", "value": {"type": "prop_ref", "target": "each", "property": "hp"}}
    ]},
    {"type": "remove_tag", "target": "actor", "tag": "x"}
  ])");
  math::Pcg32 rng = math::Pcg32::seeded(2024);
  ASSERT_FALSE(trigger(scene, failing, rng, "new").has_value());
  // Copied after the failed run, which advanced rng, so both follow-up runs draw the same 2d10.
  math::Pcg32 control_rng = rng;  // same position: only the world was rolled back
  auto a = trigger(scene, follow, rng, "new");
  auto b = trigger(control, follow, control_rng, "new");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(scene.text(), control.text());
  EXPECT_EQ(targets_of(a->applied), targets_of(b->applied));
  // Trace: actor a gets hp, then target new gets t. The selection visits b, e and new, with two
  // writes each. Then a loses x. "new" is created afresh because the failed run's creation was
  // removed.
  EXPECT_EQ(targets_of(a->applied), (std::vector<std::string>{"a", "new", "b", "b", "e", "e", "new", "new", "a"}));
}

TEST(WorkingStateJournal, CheckAfterARollbackMatchesAFreshWorld) {
  Scene scene(STATE);
  Scene control(STATE);
  std::string failing_text = R"({"type": "check", "roll": {"type": "dice", "equation": "1d20"},
    "dc": {"type": "literal", "value": -100},
    "degrees": {"critical_success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": )";
  failing_text += BUSY_THEN_FAIL;
  failing_text += "}}}";
  Rules failing(failing_text);
  // The roll is actor a's hp, which must be back to 5 and not 9. Success also needs the hero tag
  // the failed list removed. The selection must not find "new", whose t tag was rolled back.
  Rules follow(R"({"type": "check", "roll": {"type": "prop_ref", "target": "actor", "property": "hp"},
    "dc": {"type": "literal", "value": 5},
    "degrees": {
      "success": {"condition": {"type": "and", "conditions": [
          {"type": "delta_gte", "value": 0}, {"type": "has_tag", "target": "actor", "tag": "hero"}]},
        "mutations": [{"type": "foreach_target", "select": {"tag": "t"}, "mutations": [
          {"type": "add_tag", "target": "each", "tag": "hit"}]}]},
      "failure": {"condition": {"type": "or", "conditions": [{"type": "delta_lte", "value": 0}]}, "mutations": []}}})");
  math::Pcg32 rng = math::Pcg32::seeded(8);
  ASSERT_FALSE(check(scene, failing, rng, "new").has_value());
  auto a = check(scene, follow, rng, "new");
  math::Pcg32 control_rng = math::Pcg32::seeded(8);
  // A fresh seed is enough here because follow draws no dice.
  auto b = check(control, follow, control_rng, "new");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->degree, "success");
  // A roll of 5 confirms the failed +4 to a's hp was undone.
  EXPECT_EQ(a->roll, 5);
  EXPECT_EQ(scene.text(), control.text());
  EXPECT_EQ(targets_of(a->applied), (std::vector<std::string>{"b", "e"}));
}

TEST(WorkingStateJournal, RollbackReturnsToTheLastCommittedState) {
  Scene scene(STATE);
  Rules first(R"([
    {"type": "add_tag", "target": "target", "tag": "t"},
    {"type": "set_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 50}}
  ])");
  math::Pcg32 rng = math::Pcg32::seeded(0);
  // Creates "made" with tag t and sets a's hp to 50; the find below shows the committed shape of
  // the new entity.
  ASSERT_TRUE(trigger(scene, first, rng, "made").has_value());
  const std::string committed = scene.text();
  EXPECT_NE(committed.find(R"("made":{"properties":{},"tags":["t"]})"), std::string::npos);
  Rules failing(R"([
    {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 1}},
    {"type": "remove_tag", "target": "target", "tag": "t"},
    {"type": "add_prop", "target": "target", "property": "hp", "value": {"type": "literal", "value": 1}},
    {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 1}},
    {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}
  ])");
  // Every write lands on made or on a before the overflow, so rollback must return to the
  // committed state and not to STATE.
  ASSERT_FALSE(trigger(scene, failing, rng, "made").has_value());
  EXPECT_EQ(scene.text(), committed);
  // and the created entity survives a second, unrelated rollback
  ASSERT_FALSE(trigger(scene, failing, rng, "other").has_value());
  // The second run creates and removes "other"; made, created by a committed run, must stay.
  EXPECT_EQ(scene.text(), committed);
}

// --- many entities -------------------------------------------------------------------------

std::string crowd(int n, int groups) {
  std::string text = R"({"entities":{)";
  for (int i = 0; i < n; ++i) {
    if (i != 0) text += ",";
    text += cat({"\"e", std::to_string(i), "\":{\"properties\":{\"hp\":", std::to_string(i), "},\"tags\":[\"g",
                 std::to_string(i % groups), "\"]}"});
  }
  text += "}}";
  return text;
}

TEST(WorkingStateJournal, RollbackAfterTouchingHundredsOfEntities) {
  // Each of the 20 selections with limit 30 covers one whole group, so all 600 entities gain
  // "touched".
  Scene scene(crowd(600, 20));  // groups of 30
  const std::string before = scene.text();
  std::string rules = "[";
  for (int g = 0; g < 20; ++g) {
    rules += cat({R"({"type": "foreach_target", "select": {"tag": "g)", std::to_string(g), R"(", "limit": 30},
      "mutations": [{"type": "add_tag", "target": "each", "tag": "touched"}]},)"});
  }
  // a second pass over some of them, and new entities in a large object
  rules += R"({"type": "foreach_target", "select": {"tag": "touched"}, "mutations": [
      {"type": "remove_tag", "target": "each", "tag": "touched"},
      {"type": "set_prop", "target": "target", "property": "n", "value": {"type": "prop_ref", "target": "each", "property": "hp"}}]},)";
  rules += R"({"type": "add_tag", "target": "actor", "tag": "g0"},)";
  rules += R"({"type": "add_prop", "target": "actor", "property": "boom", "value": {"type": "literal", "value": 9007199254740991}},)";
  // boom reaches exactly 9007199254740991, which is allowed, and the final +1 makes
  // 9007199254740992 and fails. By then hundreds of entities have been tagged and untagged, and
  // zz-new and a-new-actor exist.
  rules += R"({"type": "add_prop", "target": "actor", "property": "boom", "value": {"type": "literal", "value": 1}}])";
  Rules list(rules);
  math::Pcg32 rng = math::Pcg32::seeded(0);
  auto r = trigger(scene, list, rng, "zz-new", "a-new-actor");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "AST: mutated property must be a JS-safe integer: 9007199254740992");
  EXPECT_EQ(scene.text(), before);

  Rules mark(R"([{"type": "foreach_target", "select": {"tag": "g0"}, "mutations": [
    {"type": "add_prop", "target": "each", "property": "seen", "value": {"type": "literal", "value": 1}}]},
    {"type": "foreach_target", "select": {"tag": "touched"}, "mutations": [
    {"type": "add_prop", "target": "each", "property": "bad", "value": {"type": "literal", "value": 1}}]}])");
  auto m = trigger(scene, mark, rng);
  ASSERT_TRUE(m.has_value()) << m.error();
  std::vector<std::string> seen = targets_of(m->applied);
  // g0 holds e0, e20, ... e580, thirty entities. Any leftover "touched" tag or a g0 tag on
  // a-new-actor would add to this count.
  ASSERT_EQ(seen.size(), 30u);
  EXPECT_EQ(seen.front(), "e0");
  // Visiting goes in byte order of the ids, so "e100" comes right after "e0" and not "e20".
  EXPECT_EQ(seen[1], "e100");
  Scene control(crowd(600, 20));
  // The control uses a fresh crowd; matching texts show the mark touched the same entities in
  // both.
  auto c = trigger(control, mark, rng);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(scene.text(), control.text());
}

TEST(WorkingStateJournal, RollbackRemovesEntitiesCreatedInALargeWorld) {
  Scene scene(crowd(200, 1));
  const std::string before = scene.text();
  std::string rules = "[";
  rules += "{\"type\": \"add_tag\", \"target\": \"target\", \"tag\": \"g0\"},";
  rules += R"({"type": "foreach_target", "select": {"tag": "g0"}, "mutations": [
      {"type": "add_prop", "target": "each", "property": "hp", "value": {"type": "literal", "value": 1}}]},)";
  rules += R"({"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}])";
  Rules list(rules);
  math::Pcg32 rng = math::Pcg32::seeded(0);
  for (int round = 0; round < 80; ++round) {
    std::string target = cat({"n", std::to_string(round)});
    // Actor e1 is in g0 along with all 200 entities, so its hp goes 1 + 1 + 9007199254740991 =
    // 9007199254740993.
    auto r = trigger(scene, list, rng, target, "e1");
    ASSERT_FALSE(r.has_value());
    // The same figure every round shows e1's hp was restored each time; a leak would make it grow.
    ASSERT_EQ(r.error(), "AST: mutated property must be a JS-safe integer: 9007199254740993") << "round " << round;
    ASSERT_EQ(scene.text(), before) << "round " << round;
  }
}

TEST(WorkingStateJournal, RepeatedRollbacksOfCreatedEntities) {
  // g1 holds e1, e5, ... e97, twenty-five entities. Each round tags a new entity g1 and untags e1,
  // then fails.
  Scene scene(crowd(100, 4));
  const std::string before = scene.text();
  Rules list(R"([
    {"type": "add_tag", "target": "target", "tag": "g1"},
    {"type": "add_prop", "target": "target", "property": "hp", "value": {"type": "literal", "value": 1}},
    {"type": "remove_tag", "target": "actor", "tag": "g1"},
    {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 9007199254740991}}
  ])");
  math::Pcg32 rng = math::Pcg32::seeded(0);
  for (int i = 0; i < 200; ++i) {
    std::string target = cat({"c", std::to_string(i)});
    ASSERT_FALSE(trigger(scene, list, rng, target, "e1").has_value());
    ASSERT_EQ(scene.text(), before) << "round " << i;
  }
  Rules mark(R"([{"type": "foreach_target", "select": {"tag": "g1"}, "mutations": [
    {"type": "add_tag", "target": "each", "tag": "seen"}]}])");
  auto m = trigger(scene, mark, rng);
  ASSERT_TRUE(m.has_value());
  // Exactly 25 selected and e1 first shows that none of the 200 created entities is left and that
  // e1's g1 tag came back.
  EXPECT_EQ(m->applied.size(), 25u);
  EXPECT_EQ(m->applied.front().target, "e1");
}

TEST(WorkingStateJournal, WideEntityPropertiesAreRestored) {
  std::string state = R"({"entities":{"a":{"properties":{)";
  // Only the first property has no leading comma.
  for (int i = 0; i < 100; ++i) state += cat({i ? ",\"p" : "\"p", std::to_string(i), "\":", std::to_string(i)});
  state += R"(},"tags":[]}}})";
  Scene scene(state);
  const std::string before = scene.text();
  std::string rules = "[";
  for (int i = 0; i < 120; ++i) {
    // Even i adds a new property q{i}. Odd i adds to p{i}, which exists below 100 and is new
    // above. So the entity gains many properties while existing ones change.
    rules += cat({R"({"type": "add_prop", "target": "actor", "property": ")", i % 2 ? "p" : "q", std::to_string(i),
                  R"(", "value": {"type": "literal", "value": 7}},)"});
  }
  rules += R"({"type": "add_prop", "target": "actor", "property": "p1", "value": {"type": "literal", "value": 9007199254740991}}])";
  Rules list(rules);
  math::Pcg32 rng = math::Pcg32::seeded(0);
  auto r = trigger(scene, list, rng);
  ASSERT_FALSE(r.has_value());
  // p1 goes 1 + 7 = 8, then adds 9007199254740991 to make 9007199254740999.
  EXPECT_EQ(r.error(), "AST: mutated property must be a JS-safe integer: 9007199254740999");
  EXPECT_EQ(scene.text(), before);
}

}  // namespace
}  // namespace vorn::ruleset
