#include "cmd/drovantis/admin/export_hook.h"

namespace drovantis::client::admin {

std::vector<std::string> exportWarningLines(const base::Json&) { return {}; }

base::Status writeExport(std::ostream&, const base::Json&, const exportTarget&) {
  return base::Failf("config export: запись конфигов ещё не реализована в этой сборке");
}

}  // namespace drovantis::client::admin
