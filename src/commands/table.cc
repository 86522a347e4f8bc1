#include "commands/table.h"

#include <algorithm>
#include <string_view>

#include "frame/termtext.h"

namespace qo::commands {
namespace {

// Whether the cell is printable ASCII only, which cleaning keeps as it is.
bool Plain(std::string_view cell) {
  return std::all_of(cell.begin(), cell.end(),
                     [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

Status PrintTable(Writer& out,
                  const std::vector<std::vector<std::string>>& rows) {
  // Most cells are plain and are used as they are; only the others are
  // cleaned, into `cleaned`, which `views` then points at. A listing of
  // thousands of rows so makes no copy of its cells.
  std::vector<std::string> cleaned;
  std::vector<size_t> cleaned_at;  // the flat index of each cleaned cell
  std::vector<std::string_view> views;
  size_t cells = 0;
  for (const auto& row : rows) cells += row.size();
  views.reserve(cells);
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (!Plain(row[i])) {
        cleaned.push_back(termtext::Clean(row[i]));
        cleaned_at.push_back(views.size());
      }
      views.emplace_back(row[i]);
    }
  }
  // The cleaned texts moved no more once all were made.
  for (size_t k = 0; k < cleaned.size(); ++k) views[cleaned_at[k]] = cleaned[k];
  size_t flat = 0;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i, ++flat) {
      widths[i] = std::max(widths[i], views[flat].size());
    }
  }
  size_t total = 0;
  flat = 0;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i, ++flat) {
      total += i + 1 < row.size() ? widths[i] + 2 : views[flat].size();
    }
    total += 1;
  }
  // The cells are clean already, so the lines are too: the whole table goes
  // out in one write.
  std::string text;
  text.reserve(total);
  flat = 0;
  for (const auto& row : rows) {
    const size_t start = text.size();
    for (size_t i = 0; i < row.size(); ++i, ++flat) {
      text += views[flat];
      if (i + 1 < row.size()) text.append(widths[i] + 2 - views[flat].size(), ' ');
    }
    while (text.size() > start && text.back() == ' ') text.pop_back();
    text += '\n';
  }
  if (text.empty()) return Ok();
  return out.Write(text);
}

}  // namespace qo::commands
