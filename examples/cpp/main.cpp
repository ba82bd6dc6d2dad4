// Resolves one offline epoch through the engine's C++ interface and prints
// the result text: the same bytes that vorn_engine_native.tick_epoch returns.
//
//   vorn_host                 a built-in world of two adventurers
//   vorn_host input.json      any tick input, read from a file ("-" for stdin)
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "vorn_epoch/tick_epoch.hpp"

namespace {

constexpr const char* SAMPLE_INPUT = R"({
  "worldId": "vale-of-ash",
  "epochNumber": 3,
  "state": {"entities": {
    "aria": {"properties": {"hp": 12, "dex": 3}, "tags": ["acts_offline"]},
    "brom": {"properties": {"hp": 9, "armor": 11}, "tags": ["acts_offline"]}
  }},
  "proposals": {
    "aria": {"actionId": "strike", "targetId": "brom"},
    "brom": {"actionId": "forage"}
  },
  "ruleset": {
    "strike": {"kind": "check", "check": {
      "type": "check",
      "roll": {"type": "math", "op": "add", "left": {"type": "dice", "equation": "1d20"},
               "right": {"type": "prop_ref", "target": "actor", "property": "dex"}},
      "dc": {"type": "prop_ref", "target": "target", "property": "armor"},
      "degrees": {
        "success": {"condition": {"type": "delta_gte", "value": 0},
                    "mutations": [{"type": "sub_prop", "target": "target", "property": "hp",
                                   "value": {"type": "dice", "equation": "1d6+1"}}]},
        "failure": {"condition": {"type": "delta_lte", "value": -1},
                    "mutations": [{"type": "add_tag", "target": "actor", "tag": "winded"}]}}}},
    "forage": {"kind": "mutations", "mutations": [
      {"type": "add_prop", "target": "actor", "property": "food", "value": {"type": "dice", "equation": "1d4"}}]}
  }
})";

bool read_input(const char* path, std::string& out) {
  if (std::string(path) == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input = SAMPLE_INPUT;
  if (argc > 1 && !read_input(argv[1], input)) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  // Errors are values: a refused input comes back as its message.
  vorn::Result<std::string> result = vorn::epoch::tick_epoch_from_json(input);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::cout << *result << "\n";
  return 0;
}
