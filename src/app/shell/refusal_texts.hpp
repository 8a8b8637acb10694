// The texts of a call that does not get to its body, shared by the request
// reader (a repeated key is refused as invalid arguments) and the dispatcher,
// and a text as the JSON string the page receives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

std::string command_not_found_text(std::string_view name);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string not_available_text(std::string_view command);
std::string busy_text(std::string_view command, std::size_t limit);

// A text as a JSON string.
std::string json_string(std::string_view text);

}  // namespace orvex
