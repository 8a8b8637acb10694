// Protected texts come from files the user (or anyone who can write them)
// controls: reading one must never crash, and whatever seals must open again.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/secrets/protect.hpp"
#include "platform/secrets/sealed_box.hpp"

using namespace orvex::secrets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Key key;  // all zero: the fuzzer cannot guess a real key anyway
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string as_text = std::string(kProtectedMarker) + std::string(input);
  for (std::string_view text : {input, std::string_view(as_text)}) {
    auto sealed = decode_sealed(text);
    if (sealed) (void)open_sealed(key, *sealed);
  }

  auto text = seal(key, input);
  if (!text) __builtin_trap();
  auto sealed = decode_sealed(*text);
  if (!sealed) __builtin_trap();
  auto plain = open_sealed(key, *sealed);
  if (!plain || *plain != input) __builtin_trap();
  return 0;
}
