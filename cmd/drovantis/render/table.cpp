/*
 * Lays out text tables by measuring columns, padding cells and writing the lines to out(). The
 * simpler entry points funnel into renderTableIndentWidths, which takes ready-made widths, so
 * renderClusterTables can measure several tables once and reuse the result. Colon alignment
 * rewrites cells, so it has to happen before measuring.
 */
#include "cmd/drovantis/render/table.h"

#include <algorithm>

#include "cmd/drovantis/render/out.h"
#include "internal/base/utf8.h"

namespace drovantis::client::render {

size_t displayWidth(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
    } else {
      auto r = base::DecodeRune(s);
      // An invalid sequence advances by one byte, so decoding resumes at the very next byte.
      s.remove_prefix(r.valid ? r.width : 1);
    }
    n++;
  }
  return n;
}

std::vector<size_t> computeWidths(const Row& head, const std::vector<Row>& rows) {
  std::vector<size_t> w(head.size());
  for (size_t i = 0; i < head.size(); i++) w[i] = displayWidth(head[i]);
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.size() && i < w.size(); i++) w[i] = std::max(w[i], displayWidth(r[i]));
  }
  return w;
}

std::string formatRow(const Row& cells, const std::vector<size_t>& widths, const std::vector<int>& center) {
  std::string line;
  for (size_t i = 0; i < cells.size(); i++) {
    if (i > 0) line += "  ";
    size_t w = i < widths.size() ? widths[i] : 0;
    size_t cw = displayWidth(cells[i]);
    size_t pad = w > cw ? w - cw : 0;
    bool centred = std::find(center.begin(), center.end(), static_cast<int>(i)) != center.end();
    if (centred) {
      line.append(pad / 2, ' ');
      line += cells[i];
      // The odd space goes to the right: a 2-wide cell in a 5-wide column gets 1 space before it
      // and 2 after.
      line.append(pad - pad / 2, ' ');
    } else {
      line += cells[i];
      line.append(pad, ' ');
    }
  }
  return line;
}

void renderTableIndentWidths(std::string_view indent, const Row& head, const std::vector<Row>& rows,
                             const std::vector<size_t>& widths, const std::vector<int>& centerIdx) {
  std::ostream& o = out();
  o << indent << formatRow(head, widths, {}) << '\n';
  for (const Row& r : rows) o << indent << formatRow(r, widths, centerIdx) << '\n';
}

void renderTableIndent(std::string_view indent, const Row& head, const std::vector<Row>& rows,
                       const std::vector<int>& centerIdx) {
  renderTableIndentWidths(indent, head, rows, computeWidths(head, rows), centerIdx);
}

void renderTable(const Row& head, const std::vector<Row>& rows, const std::vector<int>& centerIdx) {
  renderTableIndent("", head, rows, centerIdx);
}

void alignColonAll(const std::vector<std::vector<Row>*>& tables, size_t col) {
  // The first pass finds the rightmost first colon, the second shifts the other cells to it. With
  // "a:1" and "abc:2" the colons sit at 1 and 3, so "a:1" gets two leading spaces. Cells without a
  // colon and rows without this column stay as they are.
  size_t maxPos = 0;
  bool any = false;
  for (auto* rows : tables) {
    for (const Row& r : *rows) {
      if (col >= r.size()) continue;
      size_t p = r[col].find(':');
      if (p == std::string::npos) continue;
      maxPos = std::max(maxPos, p);
      any = true;
    }
  }
  if (!any) return;
  for (auto* rows : tables) {
    for (Row& r : *rows) {
      if (col >= r.size()) continue;
      size_t p = r[col].find(':');
      // Skipping cells already at maxPos also keeps the unsigned subtraction below from wrapping.
      if (p == std::string::npos || p >= maxPos) continue;
      r[col].insert(0, maxPos - p, ' ');
    }
  }
}

void alignColon(std::vector<Row>& rows, size_t col) { alignColonAll({&rows}, col); }

void renderClusterTables(std::vector<clusterTable> tables, int alignCol) {
  if (tables.empty()) return;
  if (alignCol >= 0) {
    std::vector<std::vector<Row>*> all;
    // The pointers refer to this function's own copy of the tables, so the padding never reaches
    // the caller's rows.
    for (auto& t : tables) all.push_back(&t.rows);
    alignColonAll(all, static_cast<size_t>(alignCol));
  }
  size_t ncols = 0;
  for (const auto& t : tables) ncols = std::max(ncols, t.head.size());
  std::vector<size_t> widths(ncols, 0);
  auto widen = [&](const Row& r) {
    for (size_t i = 0; i < r.size() && i < ncols; i++) widths[i] = std::max(widths[i], displayWidth(r[i]));
  };
  // Blocks that will print only their emptyMsg are measured too, so their headers can still widen
  // the shared columns.
  for (const auto& t : tables) {
    widen(t.head);
    for (const Row& r : t.rows) widen(r);
  }
  std::ostream& o = out();
  for (size_t i = 0; i < tables.size(); i++) {
    const auto& t = tables[i];
    if (i > 0) o << '\n';
    o << "кластер " << t.label << ":\n";
    // The message is written without t.indent, so a caller that wants it indented puts the spaces
    // into the text.
    if (!t.emptyMsg.empty()) {
      o << t.emptyMsg << '\n';
      continue;
    }
    renderTableIndentWidths(t.indent, t.head, t.rows, widths, t.center);
  }
}

}  // namespace drovantis::client::render
