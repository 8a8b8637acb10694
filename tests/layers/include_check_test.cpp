// scripts/check-includes.sh, scripts/check-page-imports.sh and
// scripts/architecture-map.py on copies of the source tree: the tree as it is
// passes, and an include planted against the layer order, an import planted
// against the page's floors, or a header comment the map does not say, fails
// the check.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>

#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
  int status;
  std::string output;
};

Run run_command(const std::string& command) {
  Run run{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Run check(const fs::path& root, const char* script = "check-includes.sh") {
  return run_command("bash '" + std::string(ORVEX_SOURCE_DIR) + "/scripts/" + script + "' '" + root.string() + "' 2>&1");
}

// A copy of the folders the check reads.
void copy_tree(const fs::path& to) {
  for (const char* dir : {"src", "tools", "bench", "fuzz"}) {
    fs::path from = fs::path(ORVEX_SOURCE_DIR) / dir;
    if (fs::exists(from)) fs::copy(from, to / dir, fs::copy_options::recursive);
  }
}

void append_line(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << "\n" << line << "\n";
}

TEST(IncludeCheck, TheTreePasses) {
  orvex::test::TempDir dir;
  copy_tree(dir.path());
  auto run = check(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(IncludeCheck, FailsOnAnIncludeThatPointsUpOrSideways) {
  struct Case {
    const char* file;
    const char* include;
    const char* report;
  };
  const Case cases[] = {
      {"src/state/model.hpp", "#include \"media/engine/media_engine.hpp\"",
       "state includes media/engine/media_engine.hpp (media is above state)"},
      {"src/base/result.hpp", "  #  include <platform/sys/child_process.hpp>",
       "base includes platform/sys/child_process.hpp (platform is above base)"},
      {"src/media/engine/media_engine.cpp", "#include \"app/dispatch/dispatcher.hpp\"",
       "media includes app/dispatch/dispatcher.hpp (app is above media)"},
      {"src/grabkit/capturer/engine.hpp", "#include \"state/model.hpp\"",
       "grabkit includes state/model.hpp (state is beside grabkit)"},
      {"src/media/capture/capture_wait.hpp", "#include \"media/engine/media_engine.hpp\"",
       "media/capture includes media/engine/media_engine.hpp (media/engine is above media/capture)"},
      {"src/media/audio/sound_chain.hpp", "#include \"media/capture/capture_frame.hpp\"",
       "media/audio includes media/capture/capture_frame.hpp (media/capture is beside media/audio)"},
      {"src/media/ffmpeg/nut_input.cpp", "#include \"media/publish/stream_status.hpp\"",
       "media/ffmpeg includes media/publish/stream_status.hpp (media/publish is above media/ffmpeg)"},
      {"src/app/shell/events.cpp", "#include \"app/dispatch/dispatcher.hpp\"",
       "app/shell includes app/dispatch/dispatcher.hpp (app/dispatch is above app/shell)"},
      {"src/app/watch/level_emitter.cpp", "#include \"app/window/manifest.hpp\"",
       "app/watch includes app/window/manifest.hpp (app/window is beside app/watch)"},
      {"src/app/shared_state.cpp", "#include \"app/studio_core.hpp\"",
       "app/floor includes app/studio_core.hpp (app/roof is above app/floor)"},
      {"src/app/commands/scenes.cpp", "#include \"app/dispatch/dispatcher.hpp\"",
       "app/commands includes app/dispatch/dispatcher.hpp (app/dispatch is above app/commands)"},
      // Once allowed: the reader's refusal texts and the perf sample's table now sit below.
      {"src/app/shell/request_reader.cpp", "#include \"app/dispatch/dispatcher.hpp\"",
       "app/shell includes app/dispatch/dispatcher.hpp (app/dispatch is above app/shell)"},
      {"src/app/watch/perf_sampler.cpp", "#include \"app/commands/stream_diagnostics.hpp\"",
       "app/watch includes app/commands/stream_diagnostics.hpp (app/commands is above app/watch)"},
      {"src/app/rows/command_row.hpp", "#include \"app/dispatch/command_table.hpp\"",
       "app/rows includes app/dispatch/command_table.hpp (app/dispatch is above app/rows)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    orvex::test::TempDir dir;
    copy_tree(dir.path());
    ASSERT_TRUE(fs::exists(dir.path() / c.file));
    append_line(dir.path() / c.file, c.include);
    auto run = check(dir.path());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(std::string(c.file) + ":"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.report), std::string::npos) << run.output;
  }
}

// The page's scripts alone, for the page import check.
void copy_page(const fs::path& to) {
  fs::copy(fs::path(ORVEX_SOURCE_DIR) / "src-ui", to / "src-ui", fs::copy_options::recursive);
}

TEST(PageImportCheck, ThePagePasses) {
  orvex::test::TempDir dir;
  copy_page(dir.path());
  auto run = check(dir.path(), "check-page-imports.sh");
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(PageImportCheck, FailsOnAnImportUpTheFloorsAcrossViewsOrInACircle) {
  struct Case {
    const char* file;
    const char* import;
    const char* report;
  };
  const Case cases[] = {
      {"src-ui/modules/store.js", "import { renderScenes } from './views/scene-bar.js';",
       "imports src-ui/modules/views/scene-bar.js (floor 4 is above floor 2)"},
      {"src-ui/modules/tables/math.js", "  import { read } from '../store.js';",
       "imports src-ui/modules/store.js (floor 2 is above floor 1)"},
      {"src-ui/modules/actions/devices.js", "const view = await import('/modules/views/devices.js');",
       "imports src-ui/modules/views/devices.js (floor 4 is above floor 3)"},
      {"src-ui/modules/views/audio.js", "import { renderSourceInspector } from './inspector.js';",
       "imports src-ui/modules/views/inspector.js (a view imports no view)"},
      {"src-ui/modules/views/canvas.js", "import { selectSource } from '../actions/scenes.js';",
       "imports src-ui/modules/actions/scenes.js (a view is handed its intents: it imports no action)"},
      {"src-ui/modules/actions/scenes.js", "import { addSource } from './sources.js';",
       "src-ui/modules/actions/sources.js -> src-ui/modules/actions/scenes.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    orvex::test::TempDir dir;
    copy_page(dir.path());
    ASSERT_TRUE(fs::exists(dir.path() / c.file));
    append_line(dir.path() / c.file, c.import);
    auto run = check(dir.path(), "check-page-imports.sh");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.report), std::string::npos) << run.output;
  }
}

TEST(PageImportCheck, FailsOnAScriptThatStandsOnNoFloor) {
  orvex::test::TempDir dir;
  copy_page(dir.path());
  fs::create_directories(dir.path() / "src-ui/modules/extra");
  append_line(dir.path() / "src-ui/modules/extra/helper.js", "export const one = 1;");
  auto run = check(dir.path(), "check-page-imports.sh");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("src-ui/modules/extra/helper.js:1: stands on no floor"), std::string::npos) << run.output;
}

// The map script works on the tree it stands in: a copy of the folders it maps, with the script.
void copy_mapped_tree(const fs::path& to) {
  for (const char* dir : {"src", "src-ui", "tools", "cmake", "scripts", "bench", "fuzz", "docs"}) {
    fs::copy(fs::path(ORVEX_SOURCE_DIR) / dir, to / dir, fs::copy_options::recursive);
  }
  fs::create_directories(to / "tests");
  for (const auto& entry : fs::directory_iterator(fs::path(ORVEX_SOURCE_DIR) / "tests")) {
    if (entry.is_regular_file()) fs::copy(entry.path(), to / "tests" / entry.path().filename());
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ArchitectureMapCheck, FailsWhenTheMapIsNotWhatTheHeaderCommentsGive) {
  orvex::test::TempDir dir;
  copy_mapped_tree(dir.path());
  auto map = [&](const char* args) { return run_command("python3 '" + (dir.path() / "scripts/architecture-map.py").string() + "' " + args + " 2>&1"); };
  const fs::path doc = dir.path() / "docs/architecture.md";

  auto usage = map("");
  EXPECT_EQ(usage.status, 2) << usage.output;
  EXPECT_NE(usage.output.find("usage: scripts/architecture-map.py --write | --check"), std::string::npos) << usage.output;

  ASSERT_EQ(map("--write").status, 0);
  auto fresh = map("--check");
  EXPECT_EQ(fresh.status, 0) << fresh.output;

  // A header whose opening comment changed: the check names the line that differs, leaves the
  // map alone, and --write brings it up to date.
  const fs::path header = dir.path() / "src/base/result.hpp";
  std::string text = read_file(header);
  ASSERT_EQ(text.rfind("// Errors as values", 0), 0u);
  std::ofstream(header) << "// Failures as values, said once." << text.substr(text.find('\n'));
  const std::string before = read_file(doc);
  auto stale = map("--check");
  EXPECT_EQ(stale.status, 1) << stale.output;
  EXPECT_NE(stale.output.find("+- `result`: Failures as values, said once."), std::string::npos) << stale.output;
  EXPECT_NE(stale.output.find("docs/architecture.md is out of date; run scripts/architecture-map.py --write"), std::string::npos);
  EXPECT_EQ(read_file(doc), before);
  ASSERT_EQ(map("--write").status, 0);
  EXPECT_EQ(map("--check").status, 0);
}

}  // namespace
