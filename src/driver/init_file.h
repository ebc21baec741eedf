// The instance's initialisation file "zqvOMC<nn>.int" in the current folder:
// station passwords, accepted clock difference, modem operation, receive
// time-out and inter-frame gap. Every line is judged by itself.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/context.h"

namespace zqv {

constexpr int kInitLineLimit = 1000;  // characters kept of one line
constexpr int kInitMaxLines = 100;    // lines read at most

// Reads the file of the context's ZQV number into the context. True when the
// file could be opened (whatever its lines held).
bool ReadInitFile(DriverContext* context);

// Reads one line into `buffer` (room for `limit` characters and a NUL),
// keeping only bytes above blank (as signed characters); a Ctrl-Z ends the
// line and every later one. Returns 1 with the count of characters kept, or 0
// with a count of 0 when it kept nothing.
int ReadInitLine(std::FILE* file, char* buffer, int limit, int* count);

}  // namespace zqv
