/*
 * Turns a hub's export result into warning lines or written configurations; each function parses
 * hubResult itself, so neither depends on the other having run.
 */
#include "cmd/drovantis/admin/export_hook.h"

#include "cmd/drovantis/export/export.h"

namespace drovantis::client::admin {

std::vector<std::string> exportWarningLines(const base::Json& hubResult) {
  return exportcfg::exportWarnings(exportcfg::parseExportConfigs(hubResult));
}

base::Status writeExport(std::ostream& w, const base::Json& hubResult, const exportTarget& opts) {
  exportcfg::ExportOpts o;
  o.Out = opts.out;
  o.Zip = opts.zip;
  o.QR = opts.qr;
  auto out = [&w](std::string_view s) -> base::Status {
    w.write(s.data(), static_cast<std::streamsize>(s.size()));
    // A stream records a failed write only in its state, so every chunk is checked.
    if (!w) return base::Failf("config export: вывод не записан");
    return {};
  };
  return exportcfg::exportWrite(out, exportcfg::parseExportConfigs(hubResult), o);
}

}  // namespace drovantis::client::admin
