// The nft expressions and listing readers both back-ends share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command.h"

namespace drovantis::nat::detail {

// RunNft runs nft -e with the expression as one argument; the outcome is
// ignored because every rule is tested for before or after.
void RunNft(base::Runner& r, const std::string& expr);
// NftListing is nft's standard output for the arguments, empty when nft
// could not run.
std::string NftListing(base::Runner& r, const std::vector<std::string>& args);

bool HasMasqFor(std::string_view listing, std::string_view phys);
bool IifAcceptMatch(std::string_view line, std::string_view name);
// UplinkAcceptMatch: the uplink's accept, which lets only the replies of
// forwarded connections back in.
bool UplinkAcceptMatch(std::string_view line, std::string_view phys);
// Handles, in listing order, of the masquerade rules on phys and of the
// accepts for an input interface, from a listing made with -a.
std::vector<std::string> MasqHandles(std::string_view listing, std::string_view phys);
std::vector<std::string> IifAcceptHandles(std::string_view listing, std::string_view name);
std::vector<std::string> UplinkAcceptHandles(std::string_view listing, std::string_view phys);

bool NftHasMasq(base::Runner& r, const std::string& phys);
bool NftHasIifAccept(base::Runner& r, const std::string& name);
void NftDelIifAccept(base::Runner& r, const std::string& name);
void NftDelUplinkAccept(base::Runner& r, const std::string& phys);
void NftDelAllMasq(base::Runner& r, const std::string& phys);

// AddMasquerade makes table ip nat, its POSTROUTING chain and, when
// missing, the masquerade rule on phys.
void AddMasquerade(base::Runner& r, const std::string& phys);
// AddForwardChain makes table ip filter and its FORWARD chain.  The chain
// is declared without a policy so that an existing chain keeps its own.
void AddForwardChain(base::Runner& r);
// AddIifAccept adds the accept for a tunnel interface unless one exists.
void AddIifAccept(base::Runner& r, const std::string& name);
// AddUplinkAccept adds, unless present, the uplink's accept for replies
// only: a plain accept would open forwarding from the uplink to every
// other interface on a host whose FORWARD chain drops by default.
void AddUplinkAccept(base::Runner& r, const std::string& phys);

void IpForwardOn(base::Runner& r);
std::string IpForwardCurrent(base::Runner& r);
// CachedPhys fills the cache from PhysIface on first use, with "ens18"
// when no default route names a usable device.
const std::string& CachedPhys(std::string& cache, base::Runner& r);

}  // namespace drovantis::nat::detail
