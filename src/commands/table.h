// Plain tables for people: columns as wide as their widest cell, two blanks
// between them, no border.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace qo::commands {

// Prints the rows (the header is simply the first): every cell cleaned of
// terminal controls, each cell but the last padded to its column's width
// (in bytes) plus two blanks, trailing blanks cut. Rows may have fewer
// cells than others. No rows print nothing.
Status PrintTable(Writer& out, const std::vector<std::vector<std::string>>& rows);

}  // namespace qo::commands
