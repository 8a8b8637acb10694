// Runs requests through tools/orvex-cmd one after the other (--serial) in a
// private $APPDATA and gives back each answer as the text after its command
// name ("ok":<value> or "error":"<text>"), the events in order and the log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "state/model.hpp"
#include "support/child_pipes.hpp"
#include "support/support.hpp"

namespace orvex::test {

struct Call {
  std::string cmd;
  std::string args = "{}";  // JSON text
};

struct CmdSession {
  std::vector<std::string> answers;  // one per call, in order
  std::vector<std::string> events;   // "<name> <payload>"
  std::string log;
  int status = -1;
};

class OrvexCmdTest : public ::testing::Test {
 protected:
  std::filesystem::path appdata() const { return appdata_.path(); }
  std::filesystem::path diag_dir() const { return appdata_.path() / "orvex" / "diagnostics"; }
  std::filesystem::path state_file() const { return appdata_.path() / "orvex" / "state.json"; }

  CmdSession run(const std::vector<Call>& calls, EnvChanges extra = {}) const {
    EnvChanges env = {{"APPDATA", appdata_.path().string()},
                      {"XDG_CONFIG_HOME", (appdata_.path() / "config").string()},
                      {"XDG_DATA_HOME", (appdata_.path() / "data").string()},
                      {"ORVEX_LOG", std::nullopt},
                      {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i)
      input += R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + calls[i].cmd + R"(","args":)" + calls[i].args + "}\n";
    RunResult ran = run_captured({orvex_cmd_path(), "--serial"}, env, input, 120000);
    CmdSession session;
    session.status = ran.status;
    session.log = ran.err;
    session.answers.resize(calls.size());
    std::size_t pos = 0;
    while (pos < ran.out.size()) {
      std::size_t end = ran.out.find('\n', pos);
      std::string line = ran.out.substr(pos, end - pos);
      pos = end == std::string::npos ? ran.out.size() : end + 1;
      JsonValue parsed = JsonValue::parse(line, nullptr, false);
      if (parsed.contains("event")) {
        session.events.push_back(parsed["event"].get<std::string>() + " " + parsed["payload"].dump());
        continue;
      }
      if (!parsed.contains("id") || !parsed.contains("cmd")) continue;
      auto id = parsed["id"].get<std::size_t>();
      std::string head = R"({"id":)" + std::to_string(id) + R"(,"cmd":)" + parsed["cmd"].dump() + ",";
      if (id < calls.size() && line.rfind(head, 0) == 0)
        session.answers[id] = line.substr(head.size(), line.size() - head.size() - 1);
    }
    return session;
  }

  // The value of an "ok" answer as JSON (discarded for an error answer).
  static JsonValue ok_value(const std::string& answer) {
    if (answer.rfind("\"ok\":", 0) != 0) return JsonValue(JsonValue::value_t::discarded);
    return JsonValue::parse(answer.substr(5), nullptr, false);
  }

  TempDir appdata_;
};

}  // namespace orvex::test
