// A plain text table: a header row and rows, columns padded to their widths.
#pragma once

#include <string>
#include <vector>

namespace zqvomc {

class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool Empty() const { return rows_.empty(); }
    // The table's text, each line indented by `indent` blanks.
    std::string Render(std::size_t indent = 0) const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace zqvomc
