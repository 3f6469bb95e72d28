// Plain-text tables: widths counted in code points, two spaces between
// columns, optional centred columns, and the per-cluster blocks of a
// multi-cluster view with widths shared across the blocks.  Lines may end
// in spaces: every cell is padded to its width, the last one included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovantis::client::render {

using Row = std::vector<std::string>;

// One cluster's table of a multi-cluster view.  emptyMsg, when set, is
// printed in place of the table (views set it only when rows is empty).
struct clusterTable {
  std::string label;
  Row head;
  std::vector<Row> rows;
  std::vector<int> center;
  std::string indent;
  std::string emptyMsg;
};

// displayWidth counts code points; each byte that is not valid UTF-8 counts
// as one.
size_t displayWidth(std::string_view s);

// computeWidths gives one width per header column; cells beyond the last
// header column are not counted.
std::vector<size_t> computeWidths(const Row& head, const std::vector<Row>& rows);

// formatRow gives one line without its newline.  A cell wider than its
// width gets no padding and shifts the rest of the line.
std::string formatRow(const Row& cells, const std::vector<size_t>& widths, const std::vector<int>& center);

// The header is never centred; the rows centre the columns of centerIdx.
void renderTableIndentWidths(std::string_view indent, const Row& head, const std::vector<Row>& rows,
                             const std::vector<size_t>& widths, const std::vector<int>& centerIdx);
void renderTableIndent(std::string_view indent, const Row& head, const std::vector<Row>& rows,
                       const std::vector<int>& centerIdx);
void renderTable(const Row& head, const std::vector<Row>& rows, const std::vector<int>& centerIdx);

// renderClusterTables prints each table under the line "кластер <label>:",
// with an empty line between tables; with alignCol >= 0 the colons of that
// column line up across all tables first.
void renderClusterTables(std::vector<clusterTable> tables, int alignCol);

// alignColon pads the cells of column col so that their first colons line
// up; positions are byte positions.
void alignColon(std::vector<Row>& rows, size_t col);
// alignColonAll is alignColon over the rows of several tables at once.
void alignColonAll(const std::vector<std::vector<Row>*>& tables, size_t col);

}  // namespace drovantis::client::render
