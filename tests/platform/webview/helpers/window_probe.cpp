// Opens the studio window with the embedded studio page and a scripted command
// side, and lets a test drive it line by line on standard input:
//   call <script body>   run an async function in the page, print "result <json>" or "error <text>"
//   emit <event> <json>  send an event to the page
//   frame <jpeg file>    hand one preview picture to the preview forwarder
//   pick <title>         open the native file chooser, print "picked <path>" or "picked none"
//   pictures             print "pictures <n>": the preview pictures the window has drawn itself
//   hold <command> <ms>  from now on the answers of <command> reach the page no earlier than <ms>
//                        after the call was taken (the command itself runs at once); prints "held <command>"
//   close                close the window
// With --studio the real command side (StudioCore with the media engine, state under $APPDATA)
// answers instead of the scripted one, with the studio's set-up (stored
// hotkeys, the default input meter, "audio:levels").
// It prints "loaded" when the page has loaded, "dispatch <name>" for every
// command the window hands over, and "exit <status>" at the end.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/window/asset_table.hpp"
#include "app/watch/engine_link.hpp"
#include "app/shell/event_relay.hpp"
#include "app/shell/hotkeys.hpp"
#include "app/window/manifest.hpp"
#include "app/window/run_window.hpp"
#include "app/shell/shell_services.hpp"
#include "app/studio_core.hpp"
#include "app/studio_setup.hpp"
#include "base/log.hpp"
#include "platform/webview/main_loop.hpp"

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Answers from another thread, as real command bodies do.
struct ScriptedCommands : orvex::app::CommandRunner {
  void dispatch(orvex::CommandCall call, orvex::app::CommandReply reply) override {
    const std::string& name = call.name;
    say("dispatch " + name);
    if (name == "get_settings") {
      std::thread([reply] { reply(true, R"({"theme":"dark"})"); }).detach();
    } else if (name == "echo_args") {
      std::thread([reply, args = call.args.dump()] { reply(true, args); }).detach();
    } else if (name == "fail_please") {
      std::thread([reply] { reply(false, "\"it failed\""); }).detach();
    } else {
      reply(false, orvex::JsonValue(orvex::command_not_found_text(name)).dump());
    }
  }
};

// The command side with the answers of chosen commands held back, as a busy
// machine gives them late: the call is handed over at once, its answer given
// once its time has come. The thread that gives them is joined by the object;
// answers still held at the end are given then.
class HeldAnswers : public orvex::app::CommandRunner {
 public:
  explicit HeldAnswers(orvex::app::CommandRunner& inner) : inner_(inner), giver_([this] { give(); }) {}
  ~HeldAnswers() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    giver_.join();
  }

  void hold(const std::string& name, std::chrono::milliseconds at_least) {
    std::lock_guard lock(mutex_);
    holds_[name] = at_least;
  }

  void dispatch(orvex::CommandCall call, orvex::app::CommandReply reply) override {
    std::optional<std::chrono::milliseconds> hold;
    {
      std::lock_guard lock(mutex_);
      if (auto found = holds_.find(call.name); found != holds_.end()) hold = found->second;
    }
    if (!hold) {
      inner_.dispatch(std::move(call), std::move(reply));
      return;
    }
    const auto due = std::chrono::steady_clock::now() + *hold;
    inner_.dispatch(std::move(call), [this, due, reply = std::move(reply)](bool ok, std::string json) {
      {
        std::lock_guard lock(mutex_);
        held_.push_back({due, [reply, ok, json = std::move(json)] { reply(ok, json); }});
      }
      wake_.notify_all();
    });
  }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::function<void()> give;
  };

  void give() {
    std::unique_lock lock(mutex_);
    while (true) {
      std::vector<Held> now;
      const auto at = std::chrono::steady_clock::now();
      for (auto it = held_.begin(); it != held_.end();) {
        if (ending_ || it->due <= at) {
          now.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
      if (!now.empty()) {
        lock.unlock();
        for (Held& answer : now) answer.give();
        lock.lock();
        continue;
      }
      if (ending_) return;
      auto next = std::chrono::steady_clock::time_point::max();
      for (const Held& answer : held_) next = std::min(next, answer.due);
      if (next == std::chrono::steady_clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, next);
    }
  }

  orvex::app::CommandRunner& inner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::chrono::milliseconds> holds_;
  std::vector<Held> held_;
  bool ending_ = false;
  std::thread giver_;
};

}  // namespace

int main(int argc, char** argv) {
  orvex::log::install({"info", false});
  bool studio = argc > 1 && std::string(argv[1]) == "--studio";
  ScriptedCommands scripted;
  auto relay = std::make_shared<orvex::app::EventRelay>();
  std::unique_ptr<orvex::StudioCore> core;
  std::shared_ptr<orvex::app::CommandRunner> real;
  if (studio) {
    orvex::StudioCoreOptions core_options;
    core_options.engine = orvex::media_engine_hooks();
    core = orvex::StudioCore::start(relay, std::move(core_options));
    real = core->command_runner();
  }
  auto commands = std::make_unique<HeldAnswers>(studio ? *real : static_cast<orvex::app::CommandRunner&>(scripted));
  auto [frames_tx, frames_rx] = orvex::make_channel<orvex::app::JpegBytes>(1);
  auto frames_rx_holder = std::make_shared<orvex::Receiver<orvex::app::JpegBytes>>(std::move(frames_rx));
  auto frames = std::make_shared<orvex::Sender<orvex::app::JpegBytes>>(std::move(frames_tx));
  std::thread input;
  orvex::app::PreviewForwarders forwarders;

  orvex::app::WindowRunOptions options;
  options.commands = commands.get();
  // As the studio program does: the scheme answers the pictures the real preview stores.
  if (studio) options.preview = core->shared().preview_jpeg;
  std::unique_ptr<orvex::app::StudioSession> session;
  options.setup = [&](orvex::app::WindowServices& services) -> orvex::Result<void> {
    relay->attach(services.events);
    if (studio) {
      session = orvex::app::set_up_studio_window(*core, relay, services);
    } else if (services.shortcuts != nullptr) {
      orvex::app::register_hotkeys(*services.shortcuts, services.events, {{"scene_1", "F1"}});
    }
    if (auto started = forwarders.start(std::move(*frames_rx_holder), services.preview, services.main_page); !started)
      return started;
    orvex::app::WindowServices* s = &services;
    HeldAnswers* held = commands.get();
    input = std::thread([s, frames, held] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::string verb = line.substr(0, line.find(' '));
        std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
        if (verb == "call") {
          orvex::platform::webview::post([s, rest] {
            s->call_page_function(rest, [](orvex::Result<std::string> r) {
              say(r.ok() ? "result " + one_line(*r) : "error " + one_line(r.message()));
            });
          });
        } else if (verb == "emit") {
          std::string event = rest.substr(0, rest.find(' '));
          s->events->emit(event, rest.substr(event.size() + 1));
        } else if (verb == "frame") {
          std::ifstream in(rest, std::ios::binary);
          orvex::app::JpegBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          frames->send_timeout(std::move(bytes), std::chrono::seconds(5));
        } else if (verb == "pick") {
          std::thread([s, rest] {
            auto chosen = s->pick_open_file(rest, {{"Images", {"*.png", "*.jpg"}}});
            say(chosen ? "picked " + *chosen : "picked none");
          }).detach();
        } else if (verb == "pictures") {
          orvex::platform::webview::post([s] { say("pictures " + std::to_string(s->pictures_drawn())); });
        } else if (verb == "hold") {
          const std::string name = rest.substr(0, rest.find(' '));
          held->hold(name, std::chrono::milliseconds(std::atol(rest.substr(name.size()).c_str())));
          say("held " + name);
        } else if (verb == "close") {
          s->close_window();
          return;
        }
      }
      s->close_window();
    });
    return orvex::success();
  };
  bool announced = false;
  options.on_page_loaded = [&announced, &core](orvex::app::WindowServices& window) {
    if (!announced) say("loaded");
    announced = true;
    if (core) orvex::app::begin_probes_after_first_paint(*core, window);
  };
  int status = orvex::app::run_window(orvex::app::build_app_manifest(), orvex::app::AssetTable::embedded(), options);
  if (input.joinable()) input.join();
  relay->detach();
  if (core) {
    core->shell().detach();
    core->drain();
  }
  // Every call has been answered to it by now; the answers still held are given.
  commands.reset();
  if (core) orvex::stop_engine_children(*core->shared().engine);
  say("exit " + std::to_string(status));
  std::fflush(stdout);
  std::_Exit(status);
}
