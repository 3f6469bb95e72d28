/*
 * Builds the nft and sysctl commands for exit NAT and reads nft's text listings to learn which
 * rules exist. The functions that add a rule first list the chain and add only if no line matches;
 * those that delete list it with -a, collect the handles of matching lines and delete by handle.
 * Matching is by substring within one line, so the match functions and the rule texts must change
 * together. No lock is taken here: the remembered uplink name belongs to the caller.
 */
#include "internal/dataplane/host/nat/rules.h"

#include "internal/base/gofmt.h"
#include "internal/dataplane/host/nat/nat.h"

namespace drovantis::nat::detail {
namespace {

// GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside std::string's
// operator+ with a literal once it is inlined here: a known false positive of
// that compiler (GCC bug 105329); the strings are distinct.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }
#pragma GCC diagnostic pop

bool Contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

std::vector<std::string> Lines(std::string_view text) { return base::Split(text, "\n"); }

// HandleOf gives the trimmed text after "# handle ", or "" when the line
// carries none.
std::string HandleOf(std::string_view line) {
  // Only listings made with -a carry this mark; a line ending in "accept # handle 7" gives "7".
  constexpr std::string_view kMark = "# handle ";
  auto at = line.find(kMark);
  if (at == std::string_view::npos) return "";
  return std::string(base::TrimSpace(line.substr(at + kMark.size())));
}

// Tries the interface name with and without quotes. The closing quote ends the quoted form; the
// bare one needs the blank, or eth1 would be found in "oifname eth10 masquerade".
bool MasqLineFor(std::string_view line, std::string_view phys, bool needBlankAfter) {
  if (!Contains(line, "masquerade")) return false;
  std::string quoted = "oifname " + Quoted(phys);
  std::string bare = "oifname " + std::string(phys) + (needBlankAfter ? " " : "");
  return Contains(line, quoted) || Contains(line, bare);
}

}  // namespace

void RunNft(base::Runner& r, const std::string& expr) { (void)r.Run(base::SbinTool("nft"), {"-e", expr}); }

std::string NftListing(base::Runner& r, const std::vector<std::string>& args) {
  auto res = r.Run(base::SbinTool("nft"), args);
  return res ? res->out : std::string();
}

bool HasMasqFor(std::string_view listing, std::string_view phys) {
  if (listing.empty() || phys.empty()) return false;
  for (const auto& line : Lines(listing)) {
    if (Contains(line, "oifname") && MasqLineFor(line, phys, true)) return true;
  }
  return false;
}

bool IifAcceptMatch(std::string_view line, std::string_view name) {
  // The word accept must follow the name directly, so the uplink's rule, which has its ct state
  // test in between, is not taken for a tunnel's accept.
  return Contains(line, "iifname " + Quoted(name) + " accept") ||
         Contains(line, "iifname " + std::string(name) + " accept");
}

bool UplinkAcceptMatch(std::string_view line, std::string_view phys) {
  // This has to agree with the rule AddUplinkAccept writes, or the rule would be added again on
  // each Enable and not be found for deletion.
  constexpr std::string_view kTail = " ct state established,related accept";
  return Contains(line, "iifname " + Quoted(phys) + std::string(kTail)) ||
         Contains(line, "iifname " + std::string(phys) + std::string(kTail));
}

std::vector<std::string> MasqHandles(std::string_view listing, std::string_view phys) {
  std::vector<std::string> out;
  for (const auto& line : Lines(listing)) {
    if (!MasqLineFor(line, phys, false)) continue;
    if (auto h = HandleOf(line); !h.empty()) out.push_back(h);
  }
  return out;
}

namespace {

template <class Match>
std::vector<std::string> HandlesOf(std::string_view listing, Match match) {
  std::vector<std::string> out;
  for (const auto& line : Lines(listing)) {
    if (!match(line)) continue;
    // A matching line without a handle is skipped, as there would be nothing to delete it by.
    if (auto h = HandleOf(line); !h.empty()) out.push_back(h);
  }
  return out;
}

template <class Match>
bool ForwardHas(base::Runner& r, Match match) {
  // Presence needs no handles, so -a is left out. If nft could not run the listing is empty, and
  // the caller then tries to add its rule.
  for (const auto& line : Lines(NftListing(r, {"list", "chain", "ip", "filter", "FORWARD"}))) {
    if (match(line)) return true;
  }
  return false;
}

// A handle stays with its rule while others go, so after deleting handle 7 a handle 9 from the
// same listing is still valid, which a position would not be.
void DeleteForwardHandles(base::Runner& r, const std::vector<std::string>& handles) {
  for (const auto& h : handles) {
    (void)r.Run(base::SbinTool("nft"), {"delete", "rule", "ip", "filter", "FORWARD", "handle", h});
  }
}

}  // namespace

std::vector<std::string> IifAcceptHandles(std::string_view listing, std::string_view name) {
  return HandlesOf(listing, [&](std::string_view line) { return IifAcceptMatch(line, name); });
}

std::vector<std::string> UplinkAcceptHandles(std::string_view listing, std::string_view phys) {
  return HandlesOf(listing, [&](std::string_view line) { return UplinkAcceptMatch(line, phys); });
}

bool NftHasMasq(base::Runner& r, const std::string& phys) {
  return HasMasqFor(NftListing(r, {"list", "chain", "ip", "nat", "POSTROUTING"}), phys);
}

bool NftHasIifAccept(base::Runner& r, const std::string& name) {
  return ForwardHas(r, [&](std::string_view line) { return IifAcceptMatch(line, name); });
}

void NftDelIifAccept(base::Runner& r, const std::string& name) {
  DeleteForwardHandles(r, IifAcceptHandles(NftListing(r, {"-a", "list", "chain", "ip", "filter", "FORWARD"}), name));
}

void NftDelUplinkAccept(base::Runner& r, const std::string& phys) {
  DeleteForwardHandles(r, UplinkAcceptHandles(NftListing(r, {"-a", "list", "chain", "ip", "filter", "FORWARD"}), phys));
}

void NftDelAllMasq(base::Runner& r, const std::string& phys) {
  auto listing = NftListing(r, {"-a", "list", "chain", "ip", "nat", "POSTROUTING"});
  for (const auto& h : MasqHandles(listing, phys)) {
    (void)r.Run(base::SbinTool("nft"), {"delete", "rule", "ip", "nat", "POSTROUTING", "handle", h});
  }
}

void AddMasquerade(base::Runner& r, const std::string& phys) {
  // Table, chain and rule come in this order, as each lives in the one before. nft accepts adding
  // a table or chain that exists, but "add rule" appends another copy each time, hence the check.
  RunNft(r, "add table ip nat");
  RunNft(r, "add chain ip nat POSTROUTING { type nat hook postrouting priority srcnat; policy accept; }");
  if (!NftHasMasq(r, phys)) RunNft(r, "add rule ip nat POSTROUTING oifname " + Quoted(phys) + " masquerade");
}

void AddForwardChain(base::Runner& r) {
  RunNft(r, "add table ip filter");
  RunNft(r, "add chain ip filter FORWARD { type filter hook forward priority filter; }");
}

void AddIifAccept(base::Runner& r, const std::string& name) {
  if (NftHasIifAccept(r, name)) return;
  RunNft(r, "add rule ip filter FORWARD iifname " + name + " accept");
}

void AddUplinkAccept(base::Runner& r, const std::string& phys) {
  if (ForwardHas(r, [&](std::string_view line) { return UplinkAcceptMatch(line, phys); })) return;
  RunNft(r, "add rule ip filter FORWARD iifname " + Quoted(phys) + " ct state established,related accept");
}

void IpForwardOn(base::Runner& r) { (void)r.Run(base::SbinTool("sysctl"), {"-w", "net.ipv4.ip_forward=1"}); }

std::string IpForwardCurrent(base::Runner& r) {
  auto res = r.Run(base::SbinTool("sysctl"), {"-n", "net.ipv4.ip_forward"});
  // Trimmed because sysctl ends the value with a newline and Manager compares it with "0" exactly;
  // empty means it could not be read.
  return res ? std::string(base::TrimSpace(res->out)) : std::string();
}

const std::string& CachedPhys(std::string& cache, base::Runner& r) {
  // Once filled the name stays, fallback included, so Disable looks for rules under the name
  // Enable used even if the default route has moved since. The result refers to the caller's
  // string and is read under the caller's mutex.
  if (cache.empty()) {
    cache = PhysIface(r);
    if (cache.empty()) cache = "ens18";
  }
  return cache;
}

}  // namespace drovantis::nat::detail
