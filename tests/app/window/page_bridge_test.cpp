/*
 * Drives the bridge between the page and the native side by feeding it messages as JSON text and
 * comparing the scripts it wants run in the page. "invoke" messages end at a fake command runner,
 * which keeps each reply until a test calls it, while "shell" messages end at a fake host that
 * records what it is asked to do. Tests read the result through drain(), which first runs the
 * queued tasks and then hands over and clears the scripts, so each check sees only what came since
 * the previous drain.
 */
#include "app/window/page_bridge.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

namespace orvex::app {
namespace {

struct FakeHost : PageHost {
  std::deque<std::function<void()>> tasks;
  std::vector<std::string> scripts;
  std::vector<std::string> messages;
  // Holds the answer callback of the last question, so a test decides when and how the user
  // answers.
  std::function<void(bool)> pending_confirm;
  std::vector<std::string> opened;
  bool draws_preview = false;
  std::vector<platform::webview::PictureArea> placed;

  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  void show_message(const std::string& text) override { messages.push_back(text); }
  // The question goes into the same list as plain messages, so a test sees both in the order they
  // were asked for.
  void ask_confirm(const std::string& text, std::function<void(bool)> answer) override {
    messages.push_back(text);
    pending_confirm = std::move(answer);
  }
  Result<void> open_url(const std::string& address) override {
    opened.push_back(address);
    return success();
  }
  Result<void> notify(const std::string&, const std::string&) override { return success(); }
  bool place_preview(const platform::webview::PictureArea& area) override {
    placed.push_back(area);
    return draws_preview;
  }

  // Each task is taken off the queue before it runs, because it may post another; that one joins
  // the queue and still runs in the same call.
  std::vector<std::string> drain() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
    return std::exchange(scripts, {});
  }
};

// Keeps the calls it is given; a refused call is answered at once, as the
// dispatcher answers it.
struct FakeCommands : CommandRunner {
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<CommandReply> replies;
  // A refused call is not recorded, so an empty calls list means that nothing passed the bridge's
  // checks. For the others, a call and its reply share the same index.
  void dispatch(CommandCall call, CommandReply reply) override {
    if (call.refusal) {
      reply(false, JsonValue(*call.refusal).dump());
      return;
    }
    calls.emplace_back(call.name, call.args.dump());
    replies.push_back(std::move(reply));
  }
};

// Builds the exact script expected for an answer. The json is pasted in as it stands, so a string
// must be given with its quotes; the leading test makes the script do nothing where the page
// object is absent.
std::string settle(int id, bool ok, const std::string& json) {
  return "window.__ORVEX_INTERNALS__&&window.__ORVEX_INTERNALS__.settle(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + json + ")";
}

class PageBridgeTest : public ::testing::Test {
 protected:
  // The runner and the host are declared before the bridge, because members are initialised in the
  // order of declaration and the bridge is handed both.
  PageBridgeTest() : host(std::make_shared<FakeHost>()), bridge(build_app_manifest(), "main", "orvex://localhost", commands, host) {
    std::smatch m;
    // The bridge makes up the token itself, so the test picks it out of the script meant for the
    // page.
    std::regex_search(bridge.script(), m, std::regex("const token = '([0-9a-f]+)'"));
    token = m[1];
  }
  // Name and args are pasted in without escaping. This lets a test send broken JSON, or close the
  // arguments early and add a second member to the message, as with {},"id":99. Without use_token
  // the right token is sent.
  void send(const std::string& kind, int id, const std::string& name, const std::string& args = "{}",
            const std::string& address = "orvex://localhost/index.html", const std::string* use_token = nullptr) {
    bridge.on_message(R"({"token":")" + (use_token ? *use_token : token) + R"(","kind":")" + kind +
                          R"(","id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","args":)" + args + "}",
                      address);
  }

  FakeCommands commands;
  std::shared_ptr<FakeHost> host;
  PageBridge bridge;
  std::string token;
};

TEST_F(PageBridgeTest, CommandsGoToTheRunnerAndTheirAnswersBackToThePageOnce) {
  ASSERT_EQ(token.size(), 32u);
  send("invoke", 5, "get_scenes", R"({"sceneId":"a"})");
  ASSERT_EQ(commands.calls.size(), 1u);
  EXPECT_EQ(commands.calls[0], (std::pair<std::string, std::string>{"get_scenes", R"({"sceneId":"a"})"}));
  commands.replies[0](true, R"([{"id":"x"}])");
  // A second answer to the same call must vanish: only the first settle is expected below.
  commands.replies[0](false, R"("again")");
  EXPECT_EQ(host->drain(), (std::vector<std::string>{settle(5, true, R"([{"id":"x"}])")}));

  send("invoke", 7, "get_settings");
  // An answer becomes part of a script, so text that is not JSON is replaced by a failure, and the
  // page's call still settles.
  commands.replies[1](true, "{not json");
  EXPECT_EQ(host->drain(),
            (std::vector<std::string>{settle(7, false, R"("the native side answered with text that is not JSON")")}));
}

TEST_F(PageBridgeTest, MessagesFromElsewhereOrWithoutTheTokenAreDropped) {
  send("invoke", 1, "get_scenes", "{}", "http://127.0.0.1/page");
  // This address begins with the right origin, so a mere prefix comparison would let it through.
  send("invoke", 2, "get_scenes", "{}", "orvex://localhost.evil/index.html");
  // The guess has the right length of 32, so only its value can give it away.
  std::string guess = "00000000000000000000000000000000";
  send("invoke", 3, "get_scenes", "{}", "orvex://localhost/index.html", &guess);
  bridge.on_message("not json", "orvex://localhost/");
  EXPECT_TRUE(commands.calls.empty());
  EXPECT_TRUE(host->drain().empty());
}

// A message that cannot be read is answered when its token and call id came
// before the fault, so the page's call settles; nothing reaches the runner.
TEST_F(PageBridgeTest, UnreadableMessagesWithACallIdAreAnsweredAsFailed) {
  send("invoke", 8, "set_source_audio_device", R"({"sourceId":"a","deviceId":"\ud800"})");
  send("invoke", 9, "get_scenes", std::string(100000, '[') + std::string(100000, ']'));
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += R"({"a":)";
  // The message and its arguments are two levels and the 600 objects come on top, well over the
  // limit of 512. The 601 closing braces end those objects and the arguments.
  send("shell", 10, "dialog:message", R"({"message":)" + objects + "1" + std::string(601, '}'));
  EXPECT_EQ(host->drain(),
            (std::vector<std::string>{settle(8, false, R"("invalid message: not a JSON value")"),
                                      settle(9, false, R"("invalid message: nested deeper than 512 levels")"),
                                      settle(10, false, R"("invalid message: nested deeper than 512 levels")")}));
  EXPECT_TRUE(commands.calls.empty());
  EXPECT_TRUE(host->messages.empty());

  // 512 levels in all are read; a broken message without our token stays unanswered.
  send("invoke", 11, "get_scenes", std::string(511, '[') + std::string(511, ']'));
  // The 511 arrays lie inside the message object, which makes exactly 512 levels.
  ASSERT_EQ(commands.calls.size(), 1u);
  bridge.on_message(R"({"token":"0000","id":12,"args":")", "orvex://localhost/index.html");
  EXPECT_TRUE(host->drain().empty());
}

// A member named twice is noticed while the message is scanned: inside the
// arguments the call is refused before it reaches the runner, elsewhere the
// message is unreadable. The same key in two objects is no repeat.
TEST_F(PageBridgeTest, RepeatedKeysAreRefusedNotTakenAsTheLastValue) {
  struct Case {
    std::string kind;
    std::string name;
    std::string args;
    int answered_id;  // a repeated "id" is answered to the last one
    std::string error;
  };
  // The error names the outermost argument together with the repeated key: the second "a" deep
  // inside config is reported under `config`. The last two cases close the arguments early and
  // repeat a member of the message itself.
  const std::vector<Case> cases = {
      {"invoke", "delete_scene", R"({"sceneId":"a","sceneId":"b"})", 20,
       "invalid args `sceneId` for command `delete_scene`: repeated key `sceneId`"},
      {"invoke", "start_stream", R"({"target":{"label":"a","url":"u","stream_key":"k","stream_key":"j"}})", 21,
       "invalid args `target` for command `start_stream`: repeated key `stream_key`"},
      {"invoke", "update_source_config", R"({"sceneId":"s","sourceId":"x","config":[{"deep":{"a":1,"a":2}}]})", 22,
       "invalid args `config` for command `update_source_config`: repeated key `a`"},
      {"shell", "dialog:message", R"({"message":"a","message":"b"})", 23,
       "invalid args `message` for command `dialog:message`: repeated key `message`"},
      {"invoke", "get_scenes", R"({},"args":{})", 24, "invalid message: repeated key `args`"},
      {"invoke", "get_scenes", R"({},"id":99)", 99, "invalid message: repeated key `id`"},
  };
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The id comes from the position in the list, so a new case must carry a matching answered_id,
    // unless it repeats "id" itself.
    send(cases[i].kind, 20 + static_cast<int>(i), cases[i].name, cases[i].args);
    // The error texts hold no quotes or backslashes, so plain quotes around them make a valid JSON
    // string.
    expected.push_back(settle(cases[i].answered_id, false, "\"" + cases[i].error + "\""));
  }
  EXPECT_EQ(host->drain(), expected);
  EXPECT_TRUE(commands.calls.empty());
  EXPECT_TRUE(host->messages.empty());

  // "label" occurs three times, but in three different objects, so the call goes through.
  send("invoke", 30, "start_stream", R"({"target":{"label":"a"},"other":{"label":"b","list":[{"label":1}]}})");
  ASSERT_EQ(commands.calls.size(), 1u);
}

TEST_F(PageBridgeTest, AnswersForAnEarlierDocumentAreDropped) {
  send("invoke", 1, "get_scenes");
  // A new document has no part in calls made by the old one; a late answer could otherwise settle
  // a call of its own with the same number.
  bridge.on_page_load_started();
  commands.replies[0](true, "[]");
  EXPECT_TRUE(host->drain().empty());
}

TEST_F(PageBridgeTest, EventsReachOnlyListenedNamesUntilUnlistenedOrReloaded) {
  bridge.emit("stream:started", R"("rtmp://x")");
  EXPECT_TRUE(host->drain().empty());
  send("shell", 1, "event:listen", R"({"event":"stream:started"})");
  // The answer to listening is the listener's number, which the page hands back to unlisten.
  EXPECT_EQ(host->drain(), (std::vector<std::string>{settle(1, true, "1")}));
  bridge.emit("stream:started", R"("rtmp://x")");
  bridge.emit("stream:stopped", "null");
  bridge.emit("stream:started", "{broken");
  // Of the three events only the first arrives: nobody listens for the second, and the payload of
  // the third is not JSON.
  EXPECT_EQ(host->drain(), (std::vector<std::string>{"window.__ORVEX_INTERNALS__&&window.__ORVEX_INTERNALS__.deliver("
                                                     "\"stream:started\",\"rtmp://x\")"}));
  send("shell", 2, "event:unlisten", R"({"event":"stream:started","id":1})");
  host->drain();
  bridge.emit("stream:started", R"("rtmp://x")");
  EXPECT_TRUE(host->drain().empty());

  send("shell", 3, "event:listen", R"({"event":"audio:levels"})");
  host->drain();
  // Loading a page forgets the listeners, so the new document has to listen again.
  bridge.on_page_load_started();
  bridge.emit("audio:levels", "{}");
  EXPECT_TRUE(host->drain().empty());

  // The name would end a quoted string if it were pasted into a script. It is refused as a name
  // and comes back only as data inside a JSON string.
  send("shell", 4, "event:listen", R"({"event":"bad name');alert(1);//"})");
  EXPECT_EQ(host->drain(), (std::vector<std::string>{settle(4, false, R"("invalid event name: bad name');alert(1);//")")}));
}

TEST_F(PageBridgeTest, ShellOperationsPassOnlyWithTheManifestsGrant) {
  send("shell", 1, "fs:read_file", R"({"path":"/etc/passwd"})");
  send("shell", 2, "shell:execute", R"({"program":"/bin/sh"})");
  EXPECT_EQ(host->drain(), (std::vector<std::string>{settle(1, false, R"("fs:read_file not allowed for window main")"),
                                                     settle(2, false, R"("shell:execute not allowed for window main")")}));
  send("shell", 3, "dialog:message", R"({"message":"<b>hi</b>"})");
  send("shell", 4, "dialog:confirm", R"({"message":"Delete?"})");
  send("shell", 5, "opener:open_url", R"({"url":"https://example.org/key"})");
  // Call 4 is missing here because the confirmation is still open; call 5 is answered without
  // waiting for it.
  EXPECT_EQ(host->drain(), (std::vector<std::string>{settle(3, true, "null"), settle(5, true, "null")}));
  ASSERT_TRUE(host->pending_confirm);
  host->pending_confirm(true);
  EXPECT_EQ(host->drain(), (std::vector<std::string>{settle(4, true, "true")}));
  EXPECT_EQ(host->messages, (std::vector<std::string>{"<b>hi</b>", "Delete?"}));
  EXPECT_EQ(host->opened, (std::vector<std::string>{"https://example.org/key"}));
  EXPECT_TRUE(commands.calls.empty()) << "shell operations never reach the dispatcher";
}

// The page learns whether its host draws the preview pictures; the host gets the rectangle in
// whole pixels, and anything that is not a rectangle on a screen as no rectangle.
TEST_F(PageBridgeTest, ThePreviewsPlaceReachesTheHostWhichSaysWhetherItDrawsThePictures) {
  using platform::webview::PictureArea;
  send("shell", 1, "preview:place", R"({"x":0,"y":0,"width":0,"height":0})");
  EXPECT_EQ(host->drain(), (std::vector<std::string>{settle(1, true, "false")}));
  host->draws_preview = true;
  // Fractions go to the nearest whole pixel, so 42.6 becomes 43 and 506.25 becomes 506. A negative
  // place, a huge width, a number given as text and a missing height each turn into the empty
  // area.
  const std::vector<std::pair<std::string, PictureArea>> cases = {
      {R"({"x":160.4,"y":42.6,"width":900,"height":506.25})", {160, 43, 900, 506}},
      {R"({"x":-4,"y":0,"width":900,"height":506})", {}},
      {R"({"x":0,"y":0,"width":1e9,"height":506})", {}},
      {R"({"x":"10","y":0,"width":900,"height":506})", {}},
      {R"({"x":0,"y":0,"width":900})", {}},
  };
  int id = 2;
  for (const auto& [args, area] : cases) {
    host->placed.clear();
    send("shell", id, "preview:place", args);
    // The answer depends on the host alone, so it is true even where the rectangle was turned
    // down.
    EXPECT_EQ(host->drain(), (std::vector<std::string>{settle(id, true, "true")})) << args;
    EXPECT_EQ(host->placed, (std::vector<PictureArea>{area})) << args;
    ++id;
  }
  // The qualified name skips the fake's override and runs the default of the base.
  EXPECT_FALSE(host->PageHost::place_preview({0, 0, 10, 10})) << "a host draws no pictures unless it says so";
}

}  // namespace
}  // namespace orvex::app
