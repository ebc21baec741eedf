/*
 * Computes the frame CRC from a 256-entry table built at compile time. On sending, the CRC is
 * appended to command text as four hex digits and a carriage return. On reception, station error
 * answers are told apart from data answers, and a data answer's trailing CRC is checked.
 * BuildFrame and CheckCRC both use CalcCRC starting from a zero register, so a frame built here
 * passes the check.
 */
#include "link/frame.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/hex.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr uint16_t kPolynomial = 0x1021;

// Each entry is the register after a byte placed in the top eight bits is shifted through eight
// polynomial steps; the static_assert checks sample entries at compile time.
constexpr std::array<uint16_t, 256> BuildTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) != 0 ? (reg << 1) ^ kPolynomial : reg << 1;
        table[i] = static_cast<uint16_t>(reg);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = BuildTable();
static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042 && kTable[16] == 0x1231 && kTable[128] == 0x9188 &&
              kTable[255] == 0x1EF0);

constexpr std::size_t kCrcDigits = 4;

}  // namespace

uint16_t UpdateCRC(uint8_t byte, uint16_t reg) {
    return static_cast<uint16_t>(kTable[reg >> 8] ^ static_cast<uint16_t>(reg << 8) ^ byte);
}

uint16_t CalcCRC(const char* text, std::size_t length) {
    uint16_t reg = 0;
    for (std::size_t i = 0; i < length; ++i) reg = UpdateCRC(static_cast<uint8_t>(text[i]), reg);
    return reg;
}

uint16_t CalcCRC(const char* text) { return CalcCRC(text, std::strlen(text)); }

bool CheckCRC(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length < kCrcDigits) return false;
    const uint16_t expected = CalcCRC(text, length - kCrcDigits);
    uint64_t received = 0;
    // As many hex digits as stand there (a short run is compared, and logged
    // when it does not match); none at all is no CRC.
    if (ParseHex(text + length - kCrcDigits, static_cast<int>(kCrcDigits), UINT16_MAX, &received) == 0) return false;
    const auto got = static_cast<uint16_t>(received);
    if (got == expected) return true;
    err(ZQV_LOG_DETAIL, "ZQVOMC: CheckCRC() Error Frame %s Received; %d. expected %d", text, static_cast<int>(got),
        static_cast<int>(expected));
    return false;
}

bool CheckResponse(char* response, char* errorText) {
    errorText[0] = '\0';
    if (const char* error = std::strstr(response, "Error")) {
        std::size_t n = strnlen(error, kErrorTextSize - 1);
        std::memcpy(errorText, error, n);
        errorText[n] = '\0';
        if (char* cr = std::strchr(errorText, kCarriageReturn)) {
            const auto at = static_cast<std::size_t>(cr - errorText);
            // Cuts off the four CRC digits that stand before the carriage return; a carriage
            // return within the first four characters leaves the text empty.
            errorText[at >= kCrcDigits ? at - kCrcDigits : 0] = '\0';
        }
        return false;
    }
    char* cr = std::strchr(response, kCarriageReturn);
    if (cr == nullptr) {
        err(ZQV_LOG_DIAG, "ZQVOMC: CR not found in Response (%s)", response);
        return false;
    }
    *cr = '\0';
    if (CheckCRC(response)) return true;
    err(ZQV_LOG_DIAG, "ZQVOMC: Bad CRC in Response (%s)", response);
    return false;
}

int BuildFrame(char* frame, std::size_t size, const char* commandText) {
    const std::size_t length = std::strlen(commandText);
    // Needs room for the text, four digits, the carriage return and the NUL: a 7-character command
    // needs 13 bytes and returns 12.
    if (length + kCrcDigits + 2 > size) return -1;
    std::memcpy(frame, commandText, length);
    std::snprintf(frame + length, size - length, "%.4X%c", static_cast<unsigned>(CalcCRC(commandText, length)),
                  kCarriageReturn);
    return static_cast<int>(length + kCrcDigits + 1);
}

}  // namespace zqv
