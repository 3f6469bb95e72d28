// The grouped key/value listing of the daemon-state views, show candidates
// and the text form of the diagnostic report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace drovantis::client::render {

// A heading and the answer keys under it; the list decides membership
// only, the keys are printed sorted.
struct diagGroup {
  std::string title;
  std::vector<std::string> keys;
};

// renderDiag prints each group's present keys under "-- title --", then
// the keys no group claimed under "-- прочее --"; plain drops the headings.
void renderDiag(const base::Json& resp, const std::vector<diagGroup>& groups, bool plain);

// renderKVMap prints the listed keys of m: simple entries first with their
// labels aligned on the colons, then nested maps, then lists of maps as
// tables, each two spaces further in.
void renderKVMap(const base::Json& m, const std::vector<std::string>& keys, const std::string& indent);

// renderKVTable prints a list of maps as a table whose columns are the
// union of their keys, upper-cased in the header.
void renderKVTable(const base::Json& items, const std::string& indent);

// kvCell: "-" for missing or null, yes/no, integers in decimal, other
// numbers with one decimal, else the default text.
std::string kvCell(const base::Json& v);

}  // namespace drovantis::client::render
