/*
 * Lays out a header and rows as aligned plain text. One pass measures each column's widest cell,
 * and a second writes every column but the last padded two past that width. The header alone sets
 * the column count, so extra cells are dropped.
 */
#include "table.h"

#include <algorithm>

#include "text.h"

namespace zqvomc {

std::string Table::Render(std::size_t indent) const {
    std::vector<std::size_t> widths(header_.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    };
    measure(header_);
    for (const auto& row : rows_) measure(row);
    auto line = [&](const std::vector<std::string>& row) {
        std::string text(indent, ' ');
        for (std::size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < row.size() ? row[i] : "";
            text += i + 1 < widths.size() ? Pad(cell, widths[i] + 2) : cell;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text + "\n";
    };
    std::string out = line(header_);
    for (const auto& row : rows_) out += line(row);
    return out;
}

}  // namespace zqvomc
