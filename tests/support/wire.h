// Test vectors as they stand on the wire: a payload or command text with its
// four CRC digits and carriage return appended, so each case breaks exactly
// the one property it is about.
#pragma once

#include <cstdio>
#include <string>

#include "link/frame.h"

namespace zqvtest {

inline std::string CrcDigits(const std::string& text) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%.4X", static_cast<unsigned>(zqv::CalcCRC(text.data(), text.size())));
    return digits;
}

// A frame: text, CRC digits, carriage return.
inline std::string Frame(const std::string& text) { return text + CrcDigits(text) + "\r"; }

// The station's empty frame and prompt that end a multi-frame answer.
inline std::string ListEnd() { return Frame("") + ">"; }

}  // namespace zqvtest
