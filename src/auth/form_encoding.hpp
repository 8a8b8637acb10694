// The URL encodings of the sign-in: form bodies and query strings
// (application/x-www-form-urlencoded) and percent-encoding of a value in a URL.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

// Pairs joined by "&", name and value by "="; A-Z a-z 0-9 * - . _ stay, a
// space becomes "+", every other byte "%XX" (uppercase hex).
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// "+" is a space, "%XX" is that byte, any other "%" stays; the bytes are then
// read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text);

// A query ("a=1&b=2") as a map: pieces without "=" are skipped, a key that
// comes again replaces the earlier value.
std::map<std::string, std::string> parse_query(std::string_view query);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (uppercase hex).
std::string percent_encode(std::string_view text);

}  // namespace orvex
