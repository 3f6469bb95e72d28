// Tunnel measurements shared by hub selection, the exit pool, ping and the
// speed test: the tunnel address of a named peer, the ICMP round trip to
// it, and the median of a sample window.
#pragma once

#include <string>
#include <vector>

#include "internal/dataplane/datapath.h"

namespace drovantis::agent {

// exitRttAddr gives the address of the first allowed IP with exactly 32
// prefix bits among the peers named name, in order; empty when none.
std::string exitRttAddr(const std::vector<dataplane::PeerSpec>& peers, const std::string& name);

// pingExitRtt is the average RTT in ms of 3 echoes (1 s wait each) to addr
// along the route the system picks; 0 when iface or addr is empty, the run
// fails or nothing answers.
double pingExitRtt(const std::string& iface, const std::string& addr);

// medianFloat: 0 for no values, else the middle value of the sorted copy
// or the mean of the two middle ones.
double medianFloat(const std::vector<double>& values);

}  // namespace drovantis::agent
