// Where config export meets the writer of exported configurations
// (cmd/drovantis/export), which is a library of its own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace drovantis::client::admin {

// exportTarget: out is the output path (empty for the terminal); zip asks
// for an archive, qr for the QR code alone.
struct exportTarget {
  std::string out;
  bool zip = false;
  bool qr = false;
};

// exportWarningLines gives the lines to print on standard error for a
// ConfigExport result (nodes whose tunnel key was issued anew), before any
// other output.
std::vector<std::string> exportWarningLines(const base::Json& hubResult);

// writeExport puts the configurations of a ConfigExport result where opts
// says: w (the terminal), a file, a directory or a zip archive.
base::Status writeExport(std::ostream& w, const base::Json& hubResult, const exportTarget& opts);

}  // namespace drovantis::client::admin
