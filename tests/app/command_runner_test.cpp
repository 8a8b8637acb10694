// tools/orvex-cmd driven as a child, as the tests of later subsystems drive it.
#include <gtest/gtest.h>

#include <map>

#include "arg_cases.hpp"
#include "state/model.hpp"
#include "support/child_pipes.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

// Drives the command tool as a child process: requests go in as JSON lines, answers and events
// come back on its output, and its log goes to the error stream. A test starts its child, writes
// requests, reads lines and then ends the child, checking its exit status. Without the serial
// switch answers may come in another order, so they are matched by id or only counted; with it,
// the next line read can be compared whole. State and log files stay in a temporary folder that
// belongs to the one test.
class CommandRunner : public ::testing::Test {
 protected:
  // The log checks look for plain text such as " INFO orvex: ", which colour codes would break up;
  // the caller's own ORVEX_LOG must not decide which lines appear.
  test::EnvChanges env() const {
    return {{"APPDATA", appdata_.path().string()},
            {"XDG_CONFIG_HOME", (appdata_.path() / "config").string()},
            {"XDG_DATA_HOME", (appdata_.path() / "data").string()},
            {"ORVEX_LOG", std::nullopt},
            {"NO_COLOR", "1"}};
  }
  // One fixed name per test, so a second child started in the same test would share the first
  // one's log.
  std::string err_path() const { return (appdata_.path() / "stderr.log").string(); }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A child
  // that failed to start is therefore still returned, and the test goes on with it.
  std::unique_ptr<test::PipedChild> start(bool serial = false, bool audio_levels = false) {
    std::vector<std::string> argv = {test::orvex_cmd_path()};
    if (serial) argv.push_back("--serial");
    if (audio_levels) argv.push_back("--audio-levels");
    auto child = std::make_unique<test::PipedChild>(argv, env(), err_path());
    EXPECT_TRUE(child->running());
    return child;
  }

  test::TempDir appdata_;
};

// A missing line gives null and unreadable text gives a discarded value, since parsing here does
// not throw. Neither is an object, so a caller that loops must assert is_object() to stop.
JsonValue next_json(test::PipedChild& child) {
  auto line = child.read_line(60000);
  EXPECT_TRUE(line.has_value()) << "no line from orvex-cmd";
  if (!line) return nullptr;
  JsonValue value = JsonValue::parse(*line, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << *line;
  return value;
}

TEST_F(CommandRunner, ReadsArgumentsByTheTable) {
  auto child = start();
  int id = 0;
  for (const auto& c : test::kArgCases) {
    // The id is the row's index in the table, which lets the check below find the answer for row i
    // under key i.
    JsonValue request = {{"id", id++}, {"cmd", c.cmd}, {"args", JsonValue::parse(c.args)}};
    ASSERT_TRUE(child->write_line(request.dump()));
  }
  // Calls run concurrently: match the answers by id.
  std::map<int, JsonValue> answers;
  // Counts distinct ids, not lines: a repeated id only overwrites its entry. If an answer never
  // comes, next_json returns null and the assertion ends the loop.
  while (answers.size() < std::size(test::kArgCases)) {
    JsonValue line = next_json(*child);
    ASSERT_TRUE(line.is_object());
    // Bodies that run send their events on the same stream.
    if (line.contains("event")) continue;
    ASSERT_TRUE(line.contains("id")) << line.dump();
    answers[line["id"].get<int>()] = line;
  }
  for (std::size_t i = 0; i < std::size(test::kArgCases); ++i) {
    const auto& c = test::kArgCases[i];
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    const JsonValue& a = answers[static_cast<int>(i)];
    EXPECT_EQ(a["cmd"], c.cmd);
    if (c.error) {
      // The default "" turns an answer without an error into an ordinary mismatch instead of a
      // thrown exception.
      EXPECT_EQ(a.value("error", ""), c.error);
      EXPECT_FALSE(a.contains("ok"));
    } else if (a.contains("error")) {
      // Accepted arguments reach the body, whatever it answers.
      std::string text = a["error"].get<std::string>();
      // rfind with position 0 tests the start of the text only, so a body's own error may still
      // contain these words further on.
      EXPECT_EQ(text.rfind("invalid args", 0), std::string::npos) << text;
      EXPECT_EQ(text.rfind("Command ", 0), std::string::npos) << text;
    }
  }
  EXPECT_EQ(child->finish(), 0);
}

TEST_F(CommandRunner, AnswerLinesHaveTheirDocumentedForms) {
  auto child = start(true);
  // The id is echoed whatever its JSON type, and comes first in the answer although this request
  // has it last.
  ASSERT_TRUE(child->write_line(R"({"cmd":"auth_status","id":{"n":[1,"a"]}})"));
  EXPECT_EQ(child->read_line(), R"({"id":{"n":[1,"a"]},"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");
  ASSERT_TRUE(child->write_line(R"({"cmd":"auth_status"})"));
  EXPECT_EQ(child->read_line(), R"({"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");
  ASSERT_TRUE(child->write_line(R"({"cmd":"no_such_command","args":{}})"));
  EXPECT_EQ(child->read_line(), R"({"cmd":"no_such_command","error":"Command no_such_command not found"})");
  ASSERT_TRUE(child->write_line(R"({"cmd":"stream_dry_run","args":{"target":5}})"));
  auto dry = next_json(*child);
  EXPECT_EQ(dry["error"].get<std::string>().rfind("invalid args `target` for command `stream_dry_run`: ", 0), 0u);

  // Lines that are not requests are answered and the tool goes on.
  ASSERT_TRUE(child->write_line(""));
  // The empty line written just before gets no answer: the next line read already belongs to this
  // request.
  ASSERT_TRUE(child->write_line("not json"));
  EXPECT_EQ(child->read_line(), R"({"error":"invalid request: not a JSON value"})");
  ASSERT_TRUE(child->write_line("[1]"));
  EXPECT_EQ(child->read_line(), R"({"error":"invalid request: not a JSON object"})");
  ASSERT_TRUE(child->write_line(R"({"id":7,"cmd":3})"));
  EXPECT_EQ(child->read_line(), R"({"id":7,"error":"invalid request: \"cmd\" must be a string"})");
  ASSERT_TRUE(child->write_line(R"({"cmd":"auth_status"})"));
  EXPECT_EQ(child->read_line(), R"({"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");
  EXPECT_EQ(child->finish(), 0);
}

// Lines built to break the tool are answered as invalid requests, with the id
// when one came first, and the tool goes on.
TEST_F(CommandRunner, HostileLinesAreAnsweredAsInvalidRequests) {
  auto child = start(true);
  // The brackets balance, so it is the depth alone that gets this line refused.
  std::string deep = R"({"id":1,"cmd":"get_scenes","args":)" + std::string(87000, '[') + std::string(87000, ']') + "}";
  ASSERT_TRUE(child->write_line(deep));
  EXPECT_EQ(child->read_line(), R"({"id":1,"error":"invalid request: nested deeper than 512 levels"})");
  // 512 levels in all are read.
  std::string limit = R"({"id":2,"cmd":"auth_status","args":)" + std::string(511, '[') + std::string(511, ']') + "}";
  // The request object is one level and the arrays add 511, which makes exactly 512.
  ASSERT_TRUE(child->write_line(limit));
  EXPECT_EQ(child->read_line(), R"({"id":2,"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");
  // The NUL is appended as a character because a plain C string would end there. The text before
  // it is a complete request, yet it must not run.
  ASSERT_TRUE(child->write_line(std::string(R"({"id":3,"cmd":"auth_status"})") + '\0' + "tail"));
  EXPECT_EQ(child->read_line(), R"({"id":3,"error":"invalid request: a NUL byte in the text"})");
  ASSERT_TRUE(child->write_line(std::string(R"({"id":4,"cmd":"get_sce)") + '\0' + R"(nes"})"));
  EXPECT_EQ(child->read_line(), R"({"id":4,"error":"invalid request: a NUL byte in the text"})");
  // A lone high surrogate encodes no character, so the parser rejects the whole text.
  ASSERT_TRUE(child->write_line(R"({"id":5,"cmd":"get_scenes","args":{"name":"\ud800"}})"));
  EXPECT_EQ(child->read_line(), R"({"id":5,"error":"invalid request: not a JSON value"})");
  ASSERT_TRUE(child->write_line(R"({"cmd":"auth_status","id":6})"));
  EXPECT_EQ(child->read_line(), R"({"id":6,"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");
  EXPECT_EQ(child->finish(), 0);
}

// Whatever a library prints on standard output lands in the error stream;
// the output stream holds the JSON lines alone.
TEST_F(CommandRunner, LibraryOutputNeverReachesTheProtocolStream) {
  auto env_changes = env();
  env_changes["LD_PRELOAD"] = std::string(ORVEX_TEST_BIN_DIR) + "/test_preload_stdout_chatter.so";
  auto run = test::run_captured({test::orvex_cmd_path()}, env_changes,
                                "{\"cmd\":\"auth_status\",\"id\":1}\n{\"cmd\":\"get_hotkeys\",\"id\":2}\n");
  EXPECT_EQ(run.status, 0) << run.err;
  int lines = 0;
  std::size_t start = 0;
  // Takes one line per newline: "a\nb\n" moves start from 0 to 2 to 4, the size, and ends. A last
  // line without a newline fails instead of being skipped.
  while (start < run.out.size()) {
    std::size_t end = run.out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << run.out;
    std::string line = run.out.substr(start, end - start);
    EXPECT_TRUE(JsonValue::parse(line, nullptr, false).is_object()) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2) << run.out;
  // Without this check the test would also pass if the library had never been loaded. The second
  // search starts one character later so that it cannot find the same text again.
  std::size_t first = run.err.find("Closed\n");
  ASSERT_NE(first, std::string::npos) << "the preloaded library ran: " << run.err;
  EXPECT_NE(run.err.find("Closed\n", first + 1), std::string::npos) << run.err;
}

TEST_F(CommandRunner, AnswersEveryPendingCallBeforeExitingAndLogsToStandardError) {
  auto child = start();
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(child->write_line(JsonValue({{"id", i}, {"cmd", i % 2 ? "get_settings" : "auth_status"}}).dump()));
  // Input ends while calls may still be pending. The loop below stops when no further line comes,
  // so the count afterwards is what shows a lost answer.
  child->close_input();
  int answers = 0;
  while (auto line = child->read_line(60000)) {
    JsonValue v = JsonValue::parse(*line, nullptr, false);
    ASSERT_TRUE(v.is_object()) << "every output line is one JSON object: " << *line;
    ++answers;
  }
  // The child must have ended before its log is read, or late lines could be absent.
  EXPECT_EQ(child->finish(60000), 0);
  EXPECT_EQ(answers, kCalls);
  std::string err = test::read_file(err_path());
  EXPECT_NE(err.find(" INFO orvex: ORVEX starting...\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" WARN orvex: Could not load saved state ("), std::string::npos) << err;
  EXPECT_LT(err.find("ORVEX starting..."), err.find("Could not load saved state"));
}

TEST_F(CommandRunner, EventLinesComeBetweenTheAnswers) {
  auto child = start(true, true);
  int levels = 0;
  bool answered = false;
  ASSERT_TRUE(child->write_line(R"({"cmd":"auth_status","id":1})"));
  // Either part may be complete first: after an early answer the loop waits for five events, and
  // after five events it reads on until the answer.
  while (levels < 5 || !answered) {
    JsonValue line = next_json(*child);
    ASSERT_TRUE(line.is_object());
    if (line.contains("event")) {
      EXPECT_EQ(line, JsonValue::parse(R"({"event":"audio:levels","payload":{}})"));
      ++levels;
    } else {
      EXPECT_EQ(line["id"], 1);
      EXPECT_TRUE(line.contains("ok"));
      answered = true;
    }
  }
  EXPECT_EQ(child->finish(), 0);
  EXPECT_NE(test::read_file(err_path()).find(" INFO orvex::media: Audio: default input meter started"),
            std::string::npos);
}

}  // namespace
}  // namespace orvex
