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
  // The cells are clean already, so the lines are too: the whole table goes
  // out in one write.
  std::string text;
  for (const auto& cells : clean) {
    const size_t start = text.size();
    for (size_t i = 0; i < cells.size(); ++i) {
      text += cells[i];
      if (i + 1 < cells.size()) {
        text.append(widths[i] + 2 - cells[i].size(), ' ');
      }
    }
    while (text.size() > start && text.back() == ' ') text.pop_back();
    text += '\n';
  }
  if (text.empty()) return Ok();
  return out.Write(text);
}

}  // namespace qo::commands
