// The canvas editor in the real window under a private X server: a screen
// source added from the page shows that screen in the preview picture (drawn
// by the window itself under the page's boxes), and the source's box, resized
// and dragged with the real pointer (xdotool) over the picture, moves the
// source in the picture; the picture follows its box when the window is made
// smaller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "support/window_probe.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::PrivateProfile;
using test::Probe;

constexpr int kScreenW = 2880, kScreenH = 900;  // the studio window on the left half
constexpr int kWindowW = 1440;
const std::vector<int> kMagenta{255, 0, 255};
const std::vector<int> kBlack{0, 0, 0};

std::filesystem::path output_dir() {
  auto dir = std::filesystem::path(ORVEX_TEST_BIN_DIR).parent_path() / "test-output" / "canvas-window";
  std::filesystem::create_directories(dir);
  return dir;
}

// Where the studio window's page starts on the screen.
struct Origin {
  int x = -1, y = -1;
};

Origin window_origin() {
  std::string info;
  if (test::run({"xwininfo", "-name", "ORVEX"}, &info) != 0) return {};
  std::smatch x, y;
  if (!std::regex_search(info, x, std::regex("Absolute upper-left X: +(-?[0-9]+)")) ||
      !std::regex_search(info, y, std::regex("Absolute upper-left Y: +(-?[0-9]+)")))
    return {};
  return {std::stoi(x[1]), std::stoi(y[1])};
}

// Runs a page function body that returns an object of numbers.
nlohmann::json page_json(Probe& probe, const std::string& body) {
  auto answer = nlohmann::json::parse(probe.call(body), nullptr, false);
  return answer.is_discarded() ? nlohmann::json() : answer;
}

const char* kModules =
    "const at = (m) => new URL('modules/' + m + '.js', location.href).href;"
    "const store = await import(at('store')); const selectors = await import(at('selectors'));"
    "const scenes = { ...(await import(at('actions/scenes'))), activeSources: () => selectors.activeSources(store.snapshot()) };"
    "const canvasView = await import(at('views/canvas')); const preview = await import(at('actions/canvas'));"
    "const canvas = { ...preview, startPreview: () => preview.startPreview(canvasView.previewWidth()) };";

// The shown preview picture's rectangle on the page: the box of the source boxes, which the picture
// fills (the window draws it there itself, under the page's layer).
const char* kPictureRect =
    "if (!document.documentElement.classList.contains('native-preview')) return null;"
    "const r = document.getElementById('viewportLayer').getBoundingClientRect();"
    "return {x: r.x, y: r.y, w: r.width, h: r.height};";

// The screen's colours at fractions of the shown picture; the screen shot is kept as `name`.
std::vector<std::vector<int>> picture_colours(Probe& probe, Origin at, const std::vector<std::pair<double, double>>& points,
                                              const std::string& name) {
  auto rect = page_json(probe, kPictureRect);
  if (!rect.is_object()) return {};
  std::string shot = (output_dir() / name).string();
  if (test::run({"import", "-window", "root", shot}) != 0) return {};
  std::string format;
  for (auto [fx, fy] : points) {
    int px = at.x + static_cast<int>(rect["x"].get<double>() + fx * rect["w"].get<double>());
    int py = at.y + static_cast<int>(rect["y"].get<double>() + fy * rect["h"].get<double>());
    std::string p = "p{" + std::to_string(px) + "," + std::to_string(py) + "}";
    format += "%[fx:int(255*" + p + ".r)] %[fx:int(255*" + p + ".g)] %[fx:int(255*" + p + ".b)] ";
  }
  std::string out;
  if (test::run({"convert", shot, "-format", format, "info:"}, &out) != 0) return {};
  std::istringstream in(out);
  std::vector<std::vector<int>> colours(points.size(), std::vector<int>(3));
  for (auto& c : colours) in >> c[0] >> c[1] >> c[2];
  return colours;
}

bool near(const std::vector<int>& got, const std::vector<int>& want) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > 60) return false;
  }
  return true;
}

// Waits until every point shows its colour; the last colours seen otherwise.
std::string until_picture(Probe& probe, Origin at, const std::vector<std::pair<double, double>>& points,
                          const std::vector<std::vector<int>>& wants, const std::string& name) {
  std::string seen;
  for (int i = 0; i < 60; ++i) {
    auto got = picture_colours(probe, at, points, name);
    bool all = got.size() == wants.size();
    for (std::size_t k = 0; all && k < got.size(); ++k) all = near(got[k], wants[k]);
    if (all) return "ok";
    seen = nlohmann::json(got).dump();
    std::this_thread::sleep_for(500ms);
  }
  return seen;
}

// A real pointer drag on the screen: press, a few moves, release.
void xdotool_drag(int x, int y, int dx, int dy) {
  test::run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  std::this_thread::sleep_for(150ms);
  test::run({"xdotool", "mousedown", "1"});
  for (int step = 1; step <= 5; ++step) {
    std::this_thread::sleep_for(60ms);
    test::run({"xdotool", "mousemove", std::to_string(x + dx * step / 5), std::to_string(y + dy * step / 5)});
  }
  std::this_thread::sleep_for(150ms);
  test::run({"xdotool", "mouseup", "1"});
}

// A box's or handle's centre on the screen.
std::pair<int, int> screen_centre(Probe& probe, Origin at, const std::string& selector) {
  auto r = page_json(probe, "const r = document.querySelector(" + nlohmann::json(selector).dump() +
                                ").getBoundingClientRect(); return {x: r.x + r.width / 2, y: r.y + r.height / 2}");
  if (!r.is_object()) return {-1, -1};
  return {at.x + static_cast<int>(r["x"].get<double>()), at.y + static_cast<int>(r["y"].get<double>())};
}

TEST(CanvasWindow, AScreenSourceShowsTheScreenInThePreviewAndItsDraggedBoxMovesIt) {
  ASSERT_TRUE(test::have_program("xdotool"));
  test::Xvfb x(kScreenW, kScreenH);
  ASSERT_TRUE(x.ok());
  PrivateProfile profile;
  test::TempDir appdata;
  test::ScopedEnv env("APPDATA", appdata.path().c_str());
  Probe probe((output_dir() / "probe.log").string(), /*studio=*/true);
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");
  ASSERT_EQ(probe.eventually("document.getElementById('logs').textContent.includes('Preview started')", "true", 60s),
            "true");
  Origin at = window_origin();
  ASSERT_EQ(at.x, 0) << "the studio window covers the left half of the screen";
  ASSERT_EQ(at.y, 0);
  // The right half of the screen: one colour the preview must show.
  test::TestWindowSpec spec;
  spec.x = kWindowW;
  spec.width = kScreenW - kWindowW;
  spec.height = kScreenH;
  spec.rgb = 0xff00ff;
  spec.override_redirect = true;
  test::TestWindow colour(spec);
  ASSERT_TRUE(colour.ok());
  test::move_pointer(kScreenW - 1, kScreenH - 1);

  // A screen source added from the page, into the scene the preview shows: it lands at the screen's own
  // shape (3.2:1 on the 16:9 canvas: the whole width, 0.5556 of the height, centred); then it is laid
  // over the whole canvas.
  auto first = page_json(probe, std::string(kModules) +
                                    "const sceneId = window.__canvasScene = await scenes.ensureScene();"
                                    "const id = await __ORVEX__.core.invoke('add_source', {sceneId, kind: 'screen', name: 'Desktop'});"
                                    "const scene = (await __ORVEX__.core.invoke('get_scenes', {})).find((c) => c.id === sceneId);"
                                    "return scene.sources.find((s) => s.id === id).transform");
  ASSERT_TRUE(first.is_object());
  const double shape = (double(kScreenH) / kScreenW) * (1920.0 / 1080.0);
  EXPECT_NEAR(first["x"].get<double>(), 0.0, 1e-5);
  EXPECT_NEAR(first["width"].get<double>(), 1.0, 1e-5);
  EXPECT_NEAR(first["height"].get<double>(), shape, 1e-5);
  EXPECT_NEAR(first["y"].get<double>(), (1 - shape) / 2, 1e-5);
  auto added = probe.call(std::string(kModules) +
                          "const sceneId = window.__canvasScene;"
                          "const sourceId = (await __ORVEX__.core.invoke('get_scenes', {}))"
                          "  .find((c) => c.id === sceneId).sources[0].id;"
                          "await __ORVEX__.core.invoke('update_source_transform', {sceneId, sourceId,"
                          "  transform: {x: 0, y: 0, width: 1, height: 1, rotation: 0, opacity: 1}});"
                          "await scenes.refreshScenes();"
                          "await canvas.stopPreview(); await canvas.startPreview();"
                          "return scenes.activeSources().map((s) => s.kind)");
  ASSERT_EQ(added, "[\"screen\"]");
  EXPECT_EQ(until_picture(probe, at, {{0.75, 0.5}, {0.9, 0.9}}, {kMagenta, kMagenta}, "canvas-full-screen.png"), "ok")
      << "the preview shows the X server's screen";

  // Resize by the handle to half the canvas (upper-left corner fixed): the screen shrinks into the top-left quadrant.
  auto layer = page_json(probe, "const r = document.getElementById('viewportLayer').getBoundingClientRect();"
                                "return {w: r.width, h: r.height}");
  ASSERT_TRUE(layer.is_object());
  const int half_w = static_cast<int>(layer["w"].get<double>() / 2), half_h = static_cast<int>(layer["h"].get<double>() / 2);
  auto [hx, hy] = screen_centre(probe, at, "#viewportLayer .viewport-source .viewport-handle");
  ASSERT_GE(hx, 0);
  xdotool_drag(hx - 2, hy - 2, -half_w, -half_h);
  EXPECT_EQ(probe.eventually("document.getElementById('logs').textContent.includes('Viewport updated: 1 source(s)')",
                             "true"),
            "true")
      << "the real pointer reached the canvas";
  auto t = page_json(probe, std::string(kModules) + "return scenes.activeSources()[0].transform");
  ASSERT_TRUE(t.is_object());
  EXPECT_NEAR(t["width"].get<double>(), 0.5, 1e-6);
  EXPECT_NEAR(t["height"].get<double>(), 0.5, 1e-6);
  EXPECT_EQ(until_picture(probe, at, {{0.375, 0.25}, {0.875, 0.25}, {0.375, 0.75}}, {kMagenta, kBlack, kBlack},
                          "canvas-resized.png"),
            "ok");

  // Drag the box by half the canvas to the right: the screen's coloured half follows it.
  auto [bx, by] = screen_centre(probe, at, "#viewportLayer .viewport-source");
  xdotool_drag(bx, by, half_w, 0);
  EXPECT_EQ(probe.eventually("document.getElementById('logs').textContent.split('Viewport updated: 1 source(s)')"
                             ".length",
                             "3"),
            "3");
  t = page_json(probe, std::string(kModules) + "return scenes.activeSources()[0].transform");
  ASSERT_TRUE(t.is_object());
  EXPECT_NEAR(t["x"].get<double>(), 0.5, 1e-6);
  EXPECT_NEAR(t["y"].get<double>(), 0.0, 1e-6);
  EXPECT_EQ(until_picture(probe, at, {{0.375, 0.25}, {0.875, 0.25}, {0.875, 0.75}}, {kBlack, kMagenta, kBlack},
                          "canvas-dragged.png"),
            "ok");
  // The native side holds the dragged placement.
  auto stored = page_json(probe, "const scenes = await __ORVEX__.core.invoke('get_scenes', {});"
                                 "const s = scenes.find((c) => c.id === window.__canvasScene).sources[0];"
                                 "return s.transform");
  ASSERT_TRUE(stored.is_object());
  EXPECT_NEAR(stored["x"].get<double>(), 0.5, 1e-6);
  EXPECT_NEAR(stored["width"].get<double>(), 0.5, 1e-6);
  // The window drew every picture: the page fetched none of its own.
  EXPECT_EQ(probe.call("return document.getElementById('previewImage').getAttribute('src')"), "null");

  // The window made smaller: the page tells the window where the box stands now, and the picture follows.
  const auto keep_window = [&](const std::string& shot, const std::string& size, const std::string& name) {
    EXPECT_EQ(test::run({"convert", (output_dir() / shot).string(), "-crop", size + "+0+0", "+repage",
                         (output_dir() / name).string()}),
              0);
  };
  keep_window("canvas-dragged.png", "1440x900", "window-preview-1440x900.png");
  std::string ids;
  ASSERT_EQ(test::run({"xdotool", "search", "--name", "^ORVEX$"}, &ids), 0);
  ASSERT_EQ(test::run({"xdotool", "windowsize", "--sync", ids.substr(0, ids.find('\n')), "1280", "720"}), 0);
  ASSERT_EQ(probe.eventually("[innerWidth, innerHeight].join('x')", "\"1280x720\""), "\"1280x720\"");
  EXPECT_EQ(until_picture(probe, at, {{0.375, 0.25}, {0.875, 0.25}, {0.875, 0.75}}, {kBlack, kMagenta, kBlack},
                          "canvas-1280x720.png"),
            "ok");
  keep_window("canvas-1280x720.png", "1280x720", "window-preview-1280x720.png");

  // Under the Quick Start dialog's backdrop (the box's right edge, beside the dialog) the picture does
  // not show; with the preview stopped, no picture stays.
  probe.call("document.getElementById('btnQuickStart').click(); return true");
  EXPECT_EQ(until_picture(probe, at, {{0.98, 0.3}}, {kBlack}, "canvas-under-dialog.png"), "ok");
  probe.call("document.getElementById('btnHideBuilder').click(); return true");
  EXPECT_EQ(until_picture(probe, at, {{0.98, 0.3}}, {kMagenta}, "canvas-dialog-closed.png"), "ok");
  probe.call(std::string(kModules) + "await canvas.stopPreview(); return true");
  EXPECT_EQ(until_picture(probe, at, {{0.9, 0.3}}, {kBlack}, "canvas-stopped.png"), "ok");

  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

}  // namespace
}  // namespace orvex
