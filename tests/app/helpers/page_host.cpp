// Serves the studio page to a browser on loopback the way the window does, for
// the page tests: every page address is answered by the real page server (its
// policy, fresh nonces, script hashes), and behind the page's bridge stand the
// real page bridge and the real command side (StudioCore with the media
// engine, state under $APPDATA).
//
// The browser driver carries the bridge's two directions, as WebKit's message
// handler and script evaluation do in the window:
//   GET  /__host/bridge.js      the bridge script to inject at document start
//   POST /__host/message        one message the page posted (header X-Page-Address)
//   GET  /__host/scripts        long poll: a JSON array of scripts to evaluate in the page
//   POST /__host/load-started   a new document begins
// and the tests steer it with:
//   POST /__host/script         {"<command>": {"error": text} | {"result": json} | {"hang": true}
//                                 | {"delay_ms": n[, "error"|"result": ...]}, ...}: replaces what
//                                 the scripted side answers instead of (or, for a delay alone,
//                                 before) the real one; a delay with an error or a result
//                                 gives that answer after the delay; {"error": text,
//                                 "after_real": true} runs the real command first and answers
//                                 the error in place of its answer (a change the native side
//                                 stored before a later step of it failed)
//   GET  /__host/calls          the commands dispatched so far, [{"name", "args"}, ...]
//   POST /__host/emit           {"event": name, "payload": json}: an event to the page
//   GET  /__host/preview        the latest preview JPEG (empty before the first picture)
//   GET  /__host/preview/...    the same (any path below); the host gives the page this
//                               address where `start_preview` answers the scheme's;
// with --preview-frames the preview forwarder's frame hook reaches the page like
// the other scripts (without it the page gets no frame notices but the test's own).
// It prints "listening <port>" once ready and stops at the end of standard input.
// --audio-levels starts the default input meter and "audio:levels" as the studio does.
// --scripted-camera puts one camera in the machine's place ("Test Cam", index 0,
// 640x480 at 10 frames a second, grey): camera sources open it, as a plugged-in
// camera would be opened; screens, windows and pages stay the machine's own.
// --hotkeys registers the stored hotkeys on the X server of DISPLAY as the
// window does, and again after set_hotkey and clear_hotkey.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/window/asset_table.hpp"
#include "app/watch/engine_link.hpp"
#include "app/shell/event_relay.hpp"
#include "app/shell/hotkeys.hpp"
#include "app/window/manifest.hpp"
#include "app/window/page_bridge.hpp"
#include "app/window/page_server.hpp"
#include "app/shell/preview_image.hpp"
#include "app/shell/shell_services.hpp"
#include "app/studio_core.hpp"
#include "base/log.hpp"
#include "media/capture/camera_capture.hpp"
#include "media/engine/capture_services.hpp"
#include "media/engine/media_engine.hpp"
#include "platform/webview/page_origin.hpp"

namespace {

using orvex::app::CommandReply;
using orvex::app::CommandRunner;

// The window thread of the bridge: one worker that runs posted tasks in order,
// and the outbox of scripts for the browser driver to evaluate.
class QueueHost final : public orvex::app::PageHost {
 public:
  QueueHost() : worker_([this] { run(); }) {}
  ~QueueHost() override { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    tasks_cv_.notify_all();
    scripts_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    tasks_cv_.notify_one();
  }
  void evaluate(const std::string& script) override {
    {
      std::lock_guard lock(mutex_);
      scripts_.push_back(script);
    }
    scripts_cv_.notify_all();
  }
  void show_message(const std::string&) override {}
  void ask_confirm(const std::string&, std::function<void(bool)> answer) override { answer(true); }
  orvex::Result<void> open_url(const std::string&) override { return orvex::success(); }
  orvex::Result<void> notify(const std::string&, const std::string&) override { return orvex::success(); }

  // Waits up to `limit` for scripts and hands out all that are there.
  std::vector<std::string> take_scripts(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    scripts_cv_.wait_for(lock, limit, [this] { return stopping_ || !scripts_.empty(); });
    std::vector<std::string> out(scripts_.begin(), scripts_.end());
    scripts_.clear();
    return out;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      tasks_cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable tasks_cv_, scripts_cv_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::string> scripts_;
  bool stopping_ = false;
  std::thread worker_;
};

// The preview forwarder's scripts for "main" go to the browser with the others.
class PreviewHook final : public orvex::app::MainPageScripts {
 public:
  explicit PreviewHook(std::shared_ptr<QueueHost> host) : host_(std::move(host)) {}
  Outcome evaluate_in_main(const std::string& script) override {
    host_->evaluate(script);
    return Outcome::requested;
  }

 private:
  std::shared_ptr<QueueHost> host_;
};

// The one scripted camera of --scripted-camera.
class GreyCamera final : public orvex::camera::Camera {
 public:
  const std::vector<orvex::camera::CameraFormat>& formats() const override { return formats_; }
  orvex::Result<void> start_stream(const orvex::camera::CameraFormat&) override { return orvex::success(); }
  orvex::Result<orvex::camera::NativeFrame> next_frame(std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(100)));
    return orvex::camera::NativeFrame{640, 480, orvex::camera::PixelFormat::RAWRGB,
                                      std::vector<std::uint8_t>(640 * 480 * 3, 0x80)};
  }
  orvex::Result<void> stop_stream() override { return orvex::success(); }

 private:
  std::vector<orvex::camera::CameraFormat> formats_{{640, 480, 10, orvex::camera::PixelFormat::RAWRGB}};
};

class OneCameraLayer final : public orvex::camera::CameraLayer {
 public:
  orvex::Result<std::vector<orvex::camera::CameraDevice>> video_capture_devices() override {
    return std::vector<orvex::camera::CameraDevice>{{0, "", "Test Cam", "/dev/null", {{640, 480}}}};
  }
  orvex::Result<std::unique_ptr<orvex::camera::Camera>> open(const orvex::camera::CameraDevice&) override {
    return std::unique_ptr<orvex::camera::Camera>(std::make_unique<GreyCamera>());
  }
};

// The machine's captures, with camera sources on the scripted camera.
class ScriptedCameraCaptures final : public orvex::CaptureServices {
 public:
  orvex::Result<orvex::CaptureHandle> start_capture_runtime(const orvex::SceneSource& source,
                                                            const orvex::CaptureSizeHint& hint) override {
    if (source.kind != orvex::SourceKind::camera) return system_->start_capture_runtime(source, hint);
    return orvex::start_camera_worker(layer_, orvex::CameraSourceConfig::read(source.config).camera, hint);
  }
  orvex::Result<orvex::BrowserCaptureStart> start_browser_capture(const std::string& url, std::uint32_t width,
                                                                  std::uint32_t height, std::uint32_t fps) override {
    return system_->start_browser_capture(url, width, height, fps);
  }
  std::vector<orvex::CaptureTargetInfo> list_capture_targets(orvex::CaptureTargetKind kind) override {
    return system_->list_capture_targets(kind);
  }
  orvex::ReadinessSources readiness_sources() override { return system_->readiness_sources(); }

 private:
  std::shared_ptr<orvex::CaptureServices> system_ = orvex::make_system_capture_services();
  std::shared_ptr<orvex::camera::CameraLayer> layer_ = std::make_shared<OneCameraLayer>();
};

// The real command side, with scripted answers for the commands a test names.
class ScriptableCommands final : public CommandRunner {
 public:
  ScriptableCommands(std::shared_ptr<CommandRunner> real, std::string preview_address)
      : real_(std::move(real)), preview_address_(std::move(preview_address)) {}
  ~ScriptableCommands() override { finish(); }

  void dispatch(orvex::CommandCall call, CommandReply reply) override {
    nlohmann::json rule;
    const std::string& name = call.name;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({{"name", name}, {"args", call.args}});
      auto it = script_.find(name);
      if (it != script_.end()) rule = *it;
    }
    if (rule.is_object() && rule.contains("delay_ms")) {
      // With an error or a result the scripted answer comes after the delay, else the real one.
      auto delay = std::chrono::milliseconds(rule["delay_ms"].get<int>());
      std::lock_guard lock(mutex_);
      delayed_.emplace_back([this, delay, rule, call = std::move(call), reply = std::move(reply)]() mutable {
        std::this_thread::sleep_for(delay);
        if (rule.contains("error"))
          reply(false, nlohmann::json(rule["error"]).dump());
        else if (rule.contains("result"))
          reply(true, rule["result"].dump());
        else
          real_->dispatch(std::move(call), std::move(reply));
      });
      return;
    }
    if (rule.is_object() && rule.contains("error") && rule.value("after_real", false)) {
      real_->dispatch(std::move(call), [reply = std::move(reply), error = rule["error"]](bool, std::string) {
        reply(false, nlohmann::json(error).dump());
      });
      return;
    }
    if (rule.is_object() && rule.contains("error")) {
      reply(false, nlohmann::json(rule["error"]).dump());
      return;
    }
    if (rule.is_object() && rule.contains("result")) {
      reply(true, rule["result"].dump());
      return;
    }
    if (rule.is_object() && rule.value("hang", false)) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(reply));
      return;
    }
    if (name == "start_preview") {
      // The browser cannot reach the preview scheme: it gets the host's address of the same picture.
      reply = [reply = std::move(reply), address = preview_address_](bool ok, std::string body) {
        if (ok && body == nlohmann::json(orvex::platform::webview::kPreviewFrameAddress).dump()) {
          body = nlohmann::json(address).dump();
        }
        reply(ok, std::move(body));
      };
    }
    real_->dispatch(std::move(call), std::move(reply));
  }

  void set_script(nlohmann::json script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::string calls() {
    std::lock_guard lock(mutex_);
    return calls_.dump();
  }
  // Answers every held call and joins the delayed ones.
  void finish() {
    std::vector<CommandReply> held;
    std::vector<std::thread> delayed;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      delayed.swap(delayed_);
    }
    for (auto& reply : held) reply(false, "\"the test host stopped\"");
    for (auto& t : delayed) t.join();
  }

 private:
  std::shared_ptr<CommandRunner> real_;
  std::string preview_address_;
  std::mutex mutex_;
  nlohmann::json script_ = nlohmann::json::object();
  nlohmann::json calls_ = nlohmann::json::array();
  std::vector<CommandReply> held_;
  std::vector<std::thread> delayed_;
};

struct Request {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

bool read_request(int fd, Request& request) {
  std::string data;
  char buffer[8192];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || data.size() > (1u << 20)) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t line_end = data.find("\r\n");
  std::string line = data.substr(0, line_end);
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return false;
  request.method = line.substr(0, sp1);
  request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < header_end) {
    std::size_t end = data.find("\r\n", pos);
    std::string header = data.substr(pos, end - pos);
    std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string key = header.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = header.find_first_not_of(' ', colon + 1);
      request.headers[key] = v == std::string::npos ? "" : header.substr(v);
    }
    pos = end + 2;
  }
  request.body = data.substr(header_end + 4);
  std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void respond(int fd, int status, const std::string& type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
  out += body;
  send_all(fd, out);
}

}  // namespace

int main(int argc, char** argv) {
  // ORVEX_LOG widens the log for a test that reads every line the host writes.
  const char* filter = std::getenv("ORVEX_LOG");
  orvex::log::install({filter && *filter ? filter : "warn", false});
  bool audio_levels = false, hotkeys = false, preview_frames = false, scripted_camera = false;
  for (int i = 1; i < argc; ++i) {
    audio_levels = audio_levels || std::strcmp(argv[i], "--audio-levels") == 0;
    hotkeys = hotkeys || std::strcmp(argv[i], "--hotkeys") == 0;
    preview_frames = preview_frames || std::strcmp(argv[i], "--preview-frames") == 0;
    scripted_camera = scripted_camera || std::strcmp(argv[i], "--scripted-camera") == 0;
  }

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::perror("page_host: listen");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  std::string origin = "http://127.0.0.1:" + std::to_string(port);

  auto relay = std::make_shared<orvex::app::EventRelay>();
  orvex::StudioCoreOptions options;
  options.engine = orvex::media_engine_hooks();
  if (scripted_camera) {
    options.engine.create = [](orvex::AppStateHandle state) -> orvex::Result<std::shared_ptr<orvex::MediaEngine>> {
      orvex::EngineOptions engine;
      engine.capture_backend = std::make_shared<ScriptedCameraCaptures>();
      return std::make_shared<orvex::MediaEngine>(std::move(state), std::move(engine));
    };
  }
  auto core = orvex::StudioCore::start(relay, std::move(options));
  ScriptableCommands commands(core->command_runner(), origin + "/__host/preview/frame");
  auto host = std::make_shared<QueueHost>();
  if (preview_frames) core->shell().main_page()->attach(std::make_shared<PreviewHook>(host));
  const orvex::app::AppManifest manifest = orvex::app::build_app_manifest(
      core->shared().app_state->read([](const orvex::AppState& st) { return st.settings.marlowix_origin; }));
  auto bridge = std::make_shared<orvex::app::PageBridge>(manifest, "main", origin, commands, host);
  relay->attach(bridge);
  if (audio_levels) core->start_audio_level_tasks(relay);
  if (hotkeys) {
    auto shortcuts = orvex::platform::x11::GlobalShortcuts::open();
    if (!shortcuts.ok()) {
      std::cerr << "page_host: " << shortcuts.message() << std::endl;
      return 1;
    }
    auto registrar = std::make_shared<orvex::app::HotkeyRegistrar>(
        std::shared_ptr<orvex::platform::x11::GlobalShortcuts>(std::move(*shortcuts)), relay);
    registrar->apply(core->shared().app_state->read([](const orvex::AppState& s) { return s.settings.hotkeys; }));
    core->shell().attach(registrar, nullptr);
  }
  const orvex::app::AssetTable& assets = orvex::app::AssetTable::embedded();
  orvex::app::NonceSource nonces = orvex::app::system_nonce_source();

  auto serve = [&](int fd) {
    Request request;
    if (!read_request(fd, request)) return;
    const std::string& path = request.path;
    if (path == "/__host/bridge.js") {
      respond(fd, 200, "text/javascript", bridge->script());
    } else if (path == "/__host/message" && request.method == "POST") {
      std::string page = request.headers["x-page-address"];
      host->post([bridge, body = request.body, page] { bridge->on_message(body, page); });
      respond(fd, 200, "text/plain", "");
    } else if (path == "/__host/scripts") {
      respond(fd, 200, "application/json", nlohmann::json(host->take_scripts(std::chrono::milliseconds(1000))).dump());
    } else if (path == "/__host/load-started" && request.method == "POST") {
      host->post([bridge] { bridge->on_page_load_started(); });
      respond(fd, 200, "text/plain", "");
    } else if (path == "/__host/script" && request.method == "POST") {
      auto script = nlohmann::json::parse(request.body, nullptr, false);
      if (!script.is_object()) {
        respond(fd, 400, "text/plain", "a JSON object is expected");
        return;
      }
      commands.set_script(std::move(script));
      respond(fd, 200, "text/plain", "");
    } else if (path == "/__host/preview" || path.rfind("/__host/preview/", 0) == 0) {
      auto picture = orvex::app::preview_image_response(*core->shared().preview_jpeg);
      respond(fd, picture.status, picture.content_type, std::string(picture.body.begin(), picture.body.end()),
              picture.headers);
    } else if (path == "/__host/calls") {
      respond(fd, 200, "application/json", commands.calls());
    } else if (path == "/__host/emit" && request.method == "POST") {
      auto event = nlohmann::json::parse(request.body, nullptr, false);
      if (!event.is_object() || !event.contains("event")) {
        respond(fd, 400, "text/plain", "{\"event\", \"payload\"} is expected");
        return;
      }
      relay->emit(event["event"].get<std::string>(), event.value("payload", nlohmann::json()).dump());
      respond(fd, 200, "text/plain", "");
    } else {
      auto answer = orvex::app::answer_page_request("orvex://localhost" + path, assets, manifest, nonces);
      if (!answer.ok()) {
        respond(fd, 404, "text/plain", answer.message());
        return;
      }
      respond(fd, answer->status, answer->content_type,
              std::string(answer->body.begin(), answer->body.end()), answer->headers);
    }
  };

  std::mutex connections_mutex;
  std::vector<std::thread> connections;
  std::thread acceptor([&] {
    while (true) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(connections_mutex);
      connections.emplace_back([fd, &serve] {
        serve(fd);
        ::close(fd);
      });
    }
  });
  std::cout << "listening " << port << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  acceptor.join();
  commands.finish();
  core->shell().main_page()->attach(nullptr);
  host->stop();
  {
    std::lock_guard lock(connections_mutex);
    for (auto& t : connections) t.join();
  }
  relay->detach();
  core->shell().detach();
  core->drain();
  orvex::stop_engine_children(*core->shared().engine);
  std::fflush(stdout);
  std::_Exit(0);
}
