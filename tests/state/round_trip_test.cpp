// Any state written by the studio reads back as the same state, in both layouts.
#include <gtest/gtest.h>

#include "state/record_writers.hpp"
#include "state/model.hpp"
#include "support/state_gen.hpp"

using namespace orvex;

namespace {
std::string compact_text(const AppState& state) {
  std::string out;
  json::Writer<json::Layout::compact> w(out);
  write_json(w, state);
  return out;
}
}  // namespace

TEST(RoundTrip, GeneratedStatesReadBackUnchanged) {
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    test::StateGenerator gen(seed);
    AppState state = gen.state();
    for (const std::string& text : {write_app_state_pretty(state), compact_text(state)}) {
      auto back = AppState::from_json_text(text);
      ASSERT_TRUE(back.ok()) << "seed " << seed << ": " << back.message() << "\n" << text;
      ASSERT_TRUE(*back == state) << "seed " << seed << "\n" << text;
    }
  }
}

TEST(RoundTrip, DefaultStateReadsBackUnchanged) {
  AppState state = AppState::default_state();
  auto back = AppState::from_json_text(write_app_state_pretty(state));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(*back == state);
}
