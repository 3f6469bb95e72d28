// Running one invocation of the client: the command line routed over the
// tree (route.h), the options of each command on the path parsed, the
// chosen action run and its error printed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace drovantis::client::cli {

// Run parses args (without the program name), runs the chosen action and
// gives the exit status: 0, or 1 after an error line on errOut.  Standard
// output goes to render::out().
int Run(const std::vector<std::string>& args, std::ostream& errOut);

// socketDefault: DROVANTIS_SOCKET from the environment, else from the
// client configuration files, else /var/run/drovantisd.sock.
std::string socketDefault();

}  // namespace drovantis::client::cli
