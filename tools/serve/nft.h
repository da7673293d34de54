// The nft program (nftables), which writes a script as one transaction:
// all of it takes effect or none. A program rather than the library: a
// gateway that has nftables has the program, a static quorvane links
// nothing more, and the script is the same text an owner can read and run.
#pragma once

#include <string>

namespace serve {

// Where nft is: $QUORVANE_NFT when set, else the first in PATH, /usr/sbin
// or /sbin; empty when there is none.
std::string nft_program();

// Runs `nft -f -` with script on its standard input (10 s at most). False,
// with what nft said (its first error line) in error, when it failed.
bool nft_run(const std::string &program, const std::string &script, std::string &error);

// Whether this process may change the kernel's network set-up
// (CAP_NET_ADMIN in its effective set).
bool has_net_admin();

} // namespace serve
