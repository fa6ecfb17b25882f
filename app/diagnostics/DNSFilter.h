#pragma once

// The resolver listing of the environment section reduced to the lines that matter for routing, with
// every domain name replaced by a pseudonym numbered in order of first appearance.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// The kept lines in input order: the "DNS configuration" heading, "resolver #N" lines, lines of the kept
// keys as they stand, and domain lines with their value replaced. Domain numbering starts at 1 for
// every listing.
std::vector<std::string> filterDNSConfiguration(std::string_view listing);

// The value itself when it is empty, "local" or under ".arpa" (case and one trailing dot aside), else
// "<domain-n>" with n from `table`, which gives a new name the next number.
std::string domainPseudonym(std::string_view value, std::map<std::string, int>& table);

} // namespace muvelo
