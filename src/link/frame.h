// Frames of the OMC 2650 ASCII protocol: command text, four upper-case hex
// CRC digits and a carriage return; answers of the same shape, or a station
// "Error" text, or the ">" prompt.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zqv {

constexpr int kFrameSize = 500;          // command frame buffer
constexpr int kMaxCommandText = 494;     // command text that still fits with CRC, CR and NUL
constexpr int kErrorTextSize = 100;      // a station's error text and its NUL
constexpr char kCarriageReturn = '\r';

// One byte into the CRC register (CRC-CCITT table, MSB first; the byte
// enters at the low end and the table is indexed by the high byte alone).
uint16_t UpdateCRC(uint8_t byte, uint16_t reg);
// CRC of `length` bytes, or of a NUL-terminated text.
uint16_t CalcCRC(const char* text, std::size_t length);
uint16_t CalcCRC(const char* text);
// A response text without its carriage return: true when its last four
// characters are the CRC of the rest (logs a mismatch).
bool CheckCRC(const char* text);
// Checks a received response in place (its carriage return is cut off when
// found). True when valid; otherwise `errorText` (kErrorTextSize bytes) holds
// the station's error text when the response is an "Error" answer.
bool CheckResponse(char* response, char* errorText);
// Writes command text, CRC and carriage return into `frame`. Returns the
// frame's length, or -1 when it does not fit into `size` bytes.
int BuildFrame(char* frame, std::size_t size, const char* commandText);

}  // namespace zqv
