/*
 * Checks how the sidecar status follows from two environment variables and how it becomes JSON.
 * The first test sets the variables and compares the whole struct; the second serializes
 * hand-built values, so it needs no environment.
 */
#include "media/engine/ai_sidecar_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/support.hpp"

namespace orvex {
namespace {

std::string json_of(const AiSidecarStatus& status) {
  std::string out;
  status.serialize(out);
  return out;
}

TEST(AiSidecarStatus, ReportsTheConfiguredExecutable) {
  test::TempDir dir;
  std::string file = (dir.path() / "side car").string();
  // A plain file with no execute permission set is still expected to count as available.
  std::ofstream(file) << "x";
  std::string folder = dir.path().string();
  std::string missing = (dir.path() / "missing").string();

  // Blank text, including the wide space U+3000, and invalid UTF-8 must read as not configured;
  // arguments count even without an executable.
  struct Case {
    const char* exe;
    const char* args;
    AiSidecarStatus expected;
  } cases[] = {
      {nullptr, nullptr, {false, std::nullopt, false, false}},
      {" \t\n\u3000", nullptr, {false, std::nullopt, false, false}},
      {nullptr, "  ", {false, std::nullopt, false, false}},
      {nullptr, "--model x", {false, std::nullopt, false, true}},
      {"invalid \xff utf-8", nullptr, {false, std::nullopt, false, false}},
  };
  for (const auto& c : cases) {
    test::ScopedEnv exe("ORVEX_MEDIAPIPE_SIDECAR", c.exe);
    test::ScopedEnv args("ORVEX_MEDIAPIPE_SIDECAR_ARGS", c.args);
    EXPECT_EQ(ai_sidecar_status(), c.expected) << (c.exe ? c.exe : "(unset)");
  }

  test::ScopedEnv args("ORVEX_MEDIAPIPE_SIDECAR_ARGS", nullptr);
  {
    // Outer blanks, the no-break space included, are trimmed, while the space inside "side car"
    // stays.
    test::ScopedEnv exe("ORVEX_MEDIAPIPE_SIDECAR", ("  " + file + "\u00a0 ").c_str());
    EXPECT_EQ(ai_sidecar_status(), (AiSidecarStatus{true, file, true, false}));
  }
  {
    // A folder exists but is no file: configured, yet not available.
    test::ScopedEnv exe("ORVEX_MEDIAPIPE_SIDECAR", folder.c_str());
    EXPECT_EQ(ai_sidecar_status(), (AiSidecarStatus{true, folder, false, false}));
  }
  {
    test::ScopedEnv exe("ORVEX_MEDIAPIPE_SIDECAR", missing.c_str());
    EXPECT_EQ(ai_sidecar_status(), (AiSidecarStatus{true, missing, false, false}));
  }
}

TEST(AiSidecarStatus, SerializesCompactlyInMemberOrder) {
  EXPECT_EQ(json_of({}), R"({"configured":false,"executable":null,"available":false,"custom_args":false})");
  // The backslash and quotes in the path must come out escaped.
  EXPECT_EQ(json_of({true, "C:\\side \"car\"", true, true}),
            R"({"configured":true,"executable":"C:\\side \"car\"","available":true,"custom_args":true})");
}

}  // namespace
}  // namespace orvex
