/*
 * Supplies the names, ids and default values behind the state records. Ids come from the kernel's
 * random source, and a failure there travels up as a Result through scene creation until the
 * first-run state, which has no way to report it, ends the process.
 */
#include "state/model.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/os_error.hpp"
#include "state/record_tables.hpp"

namespace orvex {

// The names are string literals in the tables, so each ends in a NUL.
const char* source_kind_name(SourceKind kind) { return schema::enum_name(kind).data(); }

// The variant's index picks the tag, so the tags must stand in the order of FilterKind's
// alternatives.
const char* filter_kind_tag(const FilterKind& kind) { return schema::FilterKindForm::tags[kind.index()].data(); }

Result<std::string> new_uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until all 16 are there.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("could not retrieve random bytes for uuid: {}", os_error_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

Result<Scene> Scene::create(std::string name) {
  auto id = new_uuid_v4();
  if (!id) return std::move(id).error();
  return Scene{std::move(*id), std::move(name), {}};
}

std::vector<HotkeyBinding> default_hotkeys() {
  std::vector<HotkeyBinding> out;
  for (int i = 1; i <= 9; ++i) out.push_back({fmt::format("scene_{}", i), fmt::format("F{}", i)});
  out.push_back({"start_stream", "CmdOrCtrl+Shift+S"});
  out.push_back({"stop_stream", "CmdOrCtrl+Shift+X"});
  out.push_back({"record_toggle", "CmdOrCtrl+Shift+R"});
  out.push_back({"studio_cut", "CmdOrCtrl+Shift+Space"});
  out.push_back({"mute_toggle", "CmdOrCtrl+Shift+M"});
  return out;
}

AppState AppState::default_state() {
  auto scene = Scene::create("Scene 1");
  if (!scene) {
    // Without a random source the studio cannot make ids at all.
    std::fprintf(stderr, "%s\n", scene.message().c_str());
    std::abort();
  }
  AppState state;
  // The id is copied before the next line moves the scene away.
  state.active_scene_id = scene->id;
  state.scenes.push_back(std::move(*scene));
  // Values go by field order; swapping width and height, or the two bitrates, would still compile.
  state.settings.output = OutputSettings{1920, 1080, 60, 6000, 160, "libx264"};
  return state;
}

}  // namespace orvex
