/*
 * Reads a hotkey text into modifier bits and one X keysym, and writes such a pair back as text for
 * messages. The text is cut at each plus sign, and every piece is looked up both as a modifier
 * word and as a key. Its position then decides which of the two it has to be: the last piece is
 * the key, those before it are modifiers. Lookups work on lower-cased words, so the spelling's
 * case does not matter.
 */
#include "platform/x11/accelerator.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xproto.h>

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <vector>

#include "base/ascii_case.hpp"

namespace orvex::platform::x11 {
namespace {

// The casts to unsigned char matter: isspace is undefined for negative values, which a plain char
// above 127 may have.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The word must already be in lower case. Several spellings share one bit, so repeating a modifier
// or mixing its synonyms changes nothing once the bits are joined.
std::optional<std::uint16_t> modifier_bit(const std::string& word) {
  if (word == "shift") return XCB_MOD_MASK_SHIFT;
  if (word == "control" || word == "ctrl" || word == "cmdorctrl" || word == "commandorcontrol" ||
      word == "cmdorcontrol" || word == "commandorctrl") {
    return XCB_MOD_MASK_CONTROL;
  }
  if (word == "alt" || word == "option") return XCB_MOD_MASK_1;
  if (word == "super" || word == "cmd" || word == "command" || word == "meta") return XCB_MOD_MASK_4;
  if (word == "altgr") return XCB_MOD_MASK_5;
  return std::nullopt;
}

struct NamedKey {
  const char* name;
  std::uint32_t keysym;
};

// Names are stored in lower case because key_symbol compares them with a lower-cased word. The
// plus key needs its name here, since the sign itself separates tokens.
constexpr NamedKey kNamedKeys[] = {
    {"space", XK_space},       {"enter", XK_Return},         {"return", XK_Return},
    {"tab", XK_Tab},           {"backspace", XK_BackSpace},  {"delete", XK_Delete},
    {"del", XK_Delete},        {"insert", XK_Insert},        {"home", XK_Home},
    {"end", XK_End},           {"pageup", XK_Page_Up},       {"pagedown", XK_Page_Down},
    {"up", XK_Up},             {"down", XK_Down},            {"left", XK_Left},
    {"right", XK_Right},       {"arrowup", XK_Up},           {"arrowdown", XK_Down},
    {"arrowleft", XK_Left},    {"arrowright", XK_Right},     {"escape", XK_Escape},
    {"esc", XK_Escape},        {"plus", XK_plus},            {"minus", XK_minus},
    {"equal", XK_equal},       {"comma", XK_comma},          {"period", XK_period},
    {"slash", XK_slash},       {"backslash", XK_backslash},  {"semicolon", XK_semicolon},
    {"quote", XK_apostrophe},  {"backquote", XK_grave},      {"bracketleft", XK_bracketleft},
    {"bracketright", XK_bracketright},
    {"printscreen", XK_Print}, {"scrolllock", XK_Scroll_Lock}, {"pause", XK_Pause},
    {"capslock", XK_Caps_Lock}, {"numlock", XK_Num_Lock},
    {"numadd", XK_KP_Add},     {"numpadadd", XK_KP_Add},     {"numsubtract", XK_KP_Subtract},
    {"numpadsubtract", XK_KP_Subtract}, {"nummultiply", XK_KP_Multiply}, {"numpadmultiply", XK_KP_Multiply},
    {"numdivide", XK_KP_Divide}, {"numpaddivide", XK_KP_Divide}, {"numdecimal", XK_KP_Decimal},
    {"numpaddecimal", XK_KP_Decimal}, {"numenter", XK_KP_Enter}, {"numpadenter", XK_KP_Enter},
    {"mediaplaypause", XF86XK_AudioPlay}, {"mediastop", XF86XK_AudioStop},
    {"mediatracknext", XF86XK_AudioNext}, {"medianexttrack", XF86XK_AudioNext},
    {"mediatrackprevious", XF86XK_AudioPrev}, {"mediaprevioustrack", XF86XK_AudioPrev},
    {"audiovolumeup", XF86XK_AudioRaiseVolume}, {"volumeup", XF86XK_AudioRaiseVolume},
    {"audiovolumedown", XF86XK_AudioLowerVolume}, {"volumedown", XF86XK_AudioLowerVolume},
    {"audiovolumemute", XF86XK_AudioMute}, {"volumemute", XF86XK_AudioMute},
};

constexpr NamedKey kPunctuation[] = {
    {"-", XK_minus},      {"=", XK_equal},       {",", XK_comma},       {".", XK_period},
    {"/", XK_slash},      {"\\", XK_backslash},  {";", XK_semicolon},   {"'", XK_apostrophe},
    {"`", XK_grave},      {"[", XK_bracketleft}, {"]", XK_bracketright},
};

// Tries letters, digits, keypad digits and function keys by calculation, then the two tables. An
// unknown word gives nullopt, which the parser turns into an error.
std::optional<std::uint32_t> key_symbol(std::string_view token) {
  std::string word = ascii_lower(token);
  // Letters give the lower-case keysym whatever their case in the text: "S" and "KeyS" both become
  // XK_a + 18, which is XK_s. Shift comes from a modifier word alone.
  if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0]))) return XK_a + (word[0] - 'a');
  if (word.size() == 4 && word.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(word[3]))) {
    return XK_a + (word[3] - 'a');
  }
  if (word.size() == 1 && std::isdigit(static_cast<unsigned char>(word[0]))) return XK_0 + (word[0] - '0');
  if (word.size() == 6 && word.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(word[5]))) {
    return XK_0 + (word[5] - '0');
  }
  // Both "numpad5" and "num5" give XK_KP_5; the exact length check leaves longer names such as
  // "numlock" to the table.
  for (const char* prefix : {"numpad", "num"}) {
    std::string p = prefix;
    if (word.size() == p.size() + 1 && word.rfind(p, 0) == 0 && std::isdigit(static_cast<unsigned char>(word.back()))) {
      return XK_KP_0 + (word.back() - '0');
    }
  }
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f') {
    bool digits = true;
    for (std::size_t i = 1; i < word.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(word[i]));
    if (digits) {
      // At most two digits get here, so stoi cannot overflow. "f12" gives XK_F1 + 11, while "f0"
      // and "f25" fall through and end unrecognised.
      int n = std::stoi(word.substr(1));
      if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    }
  }
  for (const auto& k : kNamedKeys) {
    if (word == k.name) return k.keysym;
  }
  for (const auto& k : kPunctuation) {
    if (word == k.name) return k.keysym;
  }
  return std::nullopt;
}

}  // namespace

// For "CmdOrCtrl+Shift+S" the tokens give Control, Shift and the key, so modifiers become 4 | 1 =
// 5 and keysym 0x73. The tokens are views into the text and are not kept after the call.
Result<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (true) {
    std::size_t plus = text.find('+', pos);
    tokens.push_back(trim(text.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos)));
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  // Catches an empty text, which yields one empty token, as well as a leading, trailing or doubled
  // plus: "Ctrl++" splits into "Ctrl" and two empty tokens.
  for (auto token : tokens) {
    if (token.empty()) return fail(fmt::format("empty token in hotkey \"{}\"", text));
  }
  Accelerator out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    bool last = i + 1 == tokens.size();
    auto modifier = modifier_bit(ascii_lower(tokens[i]));
    auto key = key_symbol(tokens[i]);
    // Checked before the position, so a misspelt word is named itself instead of being reported as
    // a wrong order.
    if (!modifier && !key) return fail(fmt::format("unrecognised key \"{}\" in hotkey \"{}\"", tokens[i], text));
    if (last) {
      // Refuses a text that ends in a modifier, such as "Ctrl+Shift"; the branch below refuses a
      // key before the end, such as "A+B".
      if (!key) return fail(fmt::format("hotkey \"{}\" is not modifiers followed by one main key", text));
      out.keysym = *key;
    } else {
      if (!modifier) return fail(fmt::format("hotkey \"{}\" is not modifiers followed by one main key", text));
      out.modifiers |= *modifier;
    }
  }
  return out;
}

// The modifier order is fixed here, so the order in the parsed text is lost. The key is shown as a
// number: Control, Shift and S give "Control+Shift+keysym 0x73".
std::string describe(const Accelerator& a) {
  std::string out;
  if (a.modifiers & XCB_MOD_MASK_CONTROL) out += "Control+";
  if (a.modifiers & XCB_MOD_MASK_SHIFT) out += "Shift+";
  if (a.modifiers & XCB_MOD_MASK_1) out += "Alt+";
  if (a.modifiers & XCB_MOD_MASK_4) out += "Super+";
  if (a.modifiers & XCB_MOD_MASK_5) out += "AltGr+";
  return out + fmt::format("keysym 0x{:x}", a.keysym);
}

}  // namespace orvex::platform::x11
