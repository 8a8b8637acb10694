// Opens the studio window with the embedded studio page and a scripted command
// side, and lets a test drive it line by line on standard input:
//   call <script body>   run an async function in the page, print "result <json>" or "error <text>"
//   emit <event> <json>  send an event to the page
//   frame <jpeg file>    hand one preview picture to the preview forwarder
//   pick <title>         open the native file chooser, print "picked <path>" or "picked none"
//   pictures             print "pictures <n>": the preview pictures the window has drawn itself
//   close                close the window
// With --studio the real command side (StudioCore with the media engine, state under $APPDATA)
// answers instead of the scripted one, with the studio's set-up (stored
// hotkeys, the default input meter, "audio:levels").
// It prints "loaded" when the page has loaded, "dispatch <name>" for every
// command the window hands over, and "exit <status>" at the end.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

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
  orvex::app::CommandRunner& commands = studio ? *real : static_cast<orvex::app::CommandRunner&>(scripted);
  auto [frames_tx, frames_rx] = orvex::make_channel<orvex::app::JpegBytes>(1);
  auto frames_rx_holder = std::make_shared<orvex::Receiver<orvex::app::JpegBytes>>(std::move(frames_rx));
  auto frames = std::make_shared<orvex::Sender<orvex::app::JpegBytes>>(std::move(frames_tx));
  std::thread input;
  orvex::app::PreviewForwarders forwarders;

  orvex::app::WindowRunOptions options;
  options.commands = &commands;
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
    input = std::thread([s, frames] {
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
    orvex::stop_engine_children(*core->shared().engine);
  }
  say("exit " + std::to_string(status));
  std::fflush(stdout);
  std::_Exit(status);
}
