// CPU of a studio whose four scenes each hold one screen source, idle on the
// first scene, next to a studio of one such scene, in one run: only the
// captures of the scene on the programme take pictures, so four should cost
// about what one does. The X server pays the copy of every grab, so its CPU
// is counted too.
#include <chrono>
#include <cstdio>
#include <thread>

#include "media/engine/media_engine.hpp"
#include "process_cpu.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto kDuration = 10s;

orvex::AppState studio_of(int scenes) {
  orvex::AppState state;
  state.settings.output.width = 640;
  state.settings.output.height = 360;
  state.settings.output.fps = 30;
  for (int i = 0; i < scenes; ++i) {
    orvex::Scene scene;
    scene.id = "scene-" + std::to_string(i);
    orvex::SceneSource screen;
    screen.id = "screen-" + std::to_string(i);
    screen.name = "Screen " + std::to_string(i);
    screen.kind = orvex::SourceKind::screen;
    screen.transform = {0, 0, 1, 1, 0, 1};
    scene.sources.push_back(screen);
    state.scenes.push_back(scene);
  }
  state.active_scene_id = "scene-0";
  return state;
}

// Cores used by this process and the X server while the studio idles.
double idle_cores(int scenes, pid_t server) {
  orvex::EngineOptions options;
  options.encoder_available = [](const std::string&, const std::string& codec) { return codec == "libx264"; };
  auto state = orvex::make_app_state_handle(studio_of(scenes));
  orvex::MediaEngine engine(state, options);
  // Every scene is visited once, so that each has its capture, then the first is on.
  for (int i = scenes - 1; i >= 0; --i) {
    const std::string id = "scene-" + std::to_string(i);
    state->write([&](orvex::AppState& s) { s.active_scene_id = id; });
    (void)engine.switch_scene(id);
  }
  std::this_thread::sleep_for(1s);
  const double own0 = orvex::bench::own_cpu_seconds(), x0 = orvex::bench::cpu_seconds_of(server);
  std::this_thread::sleep_for(kDuration);
  const double used = orvex::bench::own_cpu_seconds() - own0 + orvex::bench::cpu_seconds_of(server) - x0;
  return used / std::chrono::duration<double>(kDuration).count();
}

}  // namespace

int main() {
  orvex::test::Xvfb xvfb(640, 360);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const double one = idle_cores(1, xvfb.pid());
  const double four = idle_cores(4, xvfb.pid());
  std::printf("idle studio at 640x360, 30 fps, one screen source per scene (studio + X server):\n");
  std::printf("  one scene    %.3f cores\n  four scenes  %.3f cores\n  ratio four/one %.2f (aim: about 1)\n", one, four,
              one > 0 ? four / one : 0.0);
  return 0;
}
