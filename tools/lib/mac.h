// MAC addresses in text: the key by which every source of names is merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// "aa:bb:cc:dd:ee:ff" in any case, with ':' or '-' between six fields of one
// or two hexadecimal digits, as the listing's "AA:BB:CC:DD:EE:FF"; nothing
// when the text is not a MAC address.
std::optional<std::string> canonical_mac(std::string_view text);

// Exactly "aa:bb:cc:dd:ee:ff", two hexadecimal digits a field in either case,
// into its six bytes: the form the listing and the simulator's scripts use.
bool parse_mac(std::string_view text, uint8_t out[6]);

// A locally administered unicast address (the first byte's second-lowest
// bit set, its lowest clear): one no maker assigned, most often a phone's
// private, randomised address. mac in the listing's form or any form
// canonical_mac takes; false when it is not a MAC.
bool is_private_mac(std::string_view mac);

// Lowercase, ':' separated.
std::string format_mac(const uint8_t mac[6]);

} // namespace qv
