#include "commands/table.h"

#include <algorithm>

#include "frame/termtext.h"

namespace qo::commands {

Status PrintTable(Writer& out,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> clean;
  clean.reserve(rows.size());
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
      cells.push_back(termtext::Clean(row[i]));
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], cells.back().size());
    }
    clean.push_back(std::move(cells));
  }
  for (const auto& cells : clean) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      if (i + 1 < cells.size()) {
        line.append(widths[i] + 2 - cells[i].size(), ' ');
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    QO_TRY(termtext::Fprintf(out, "{}\n", line));
  }
  return Ok();
}

}  // namespace qo::commands
