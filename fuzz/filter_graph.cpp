// Whatever a source's filter settings hold, the filter graph keeps its shape:
// nothing in a value can add a filter, a chain or a link label.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <utility>

#include "media/pipeline/pipeline_command.hpp"

namespace {

float take_float(const std::uint8_t*& data, std::size_t& size) {
  float f = 0;
  if (size >= sizeof f) {
    std::memcpy(&f, data, sizeof f);
    data += sizeof f;
    size -= sizeof f;
  }
  return f;
}

std::size_t count(const std::string& s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvex::SceneSource source;
  source.id = "s";
  source.kind = orvex::SourceKind::screen;
  source.transform = {take_float(data, size), take_float(data, size), take_float(data, size),
                      take_float(data, size), 0, take_float(data, size)};
  orvex::ChromaKey key{std::string(), take_float(data, size), take_float(data, size)};
  orvex::ColorCorrection cc{take_float(data, size), take_float(data, size), take_float(data, size),
                            take_float(data, size)};
  orvex::Sharpen sharpen{take_float(data, size)};
  key.color.assign(reinterpret_cast<const char*>(data), size);
  const std::pair<const char*, orvex::FilterKind> filters[] = {
      {"key", orvex::FilterKind(key)}, {"cc", orvex::FilterKind(cc)}, {"sharpen", orvex::FilterKind(sharpen)}};
  for (const auto& [id, kind] : filters) {
    orvex::SourceFilter f;
    f.id = id;
    f.enabled = true;
    f.kind = kind;
    source.filters.push_back(f);
  }
  std::vector<orvex::PipelineInput> inputs = {{orvex::PipelineInput::Kind::capture, &source, 1, "", {2, 2}}};
  auto graph = orvex::build_filter_graph(inputs, 1920, 1080, 30);
  // Five pieces, eleven link labels, always.
  if (count(graph.text, ';') != 4 || count(graph.text, '[') != 11 || count(graph.text, ']') != 11) std::abort();
  static const std::regex chroma(",chromakey=0x[0-9a-fA-F]{6}([0-9a-fA-F]{2})?:-?[0-9a-z.]+:-?[0-9a-z.]+[,\\[]");
  const bool has_chroma = graph.text.find("chromakey") != std::string::npos;
  if (has_chroma && !std::regex_search(graph.text, chroma)) std::abort();
  // The chroma key is left out exactly when a warning names it (a bad colour
  // or a value that is not a number); other filters may warn on their own.
  const bool key_left_out = std::any_of(graph.warnings.begin(), graph.warnings.end(),
                                        [](const std::string& w) { return w.rfind("Filter key of source s", 0) == 0; });
  if (has_chroma == key_left_out) std::abort();
  return 0;
}
