// Gate addresses: the parser alone and request 3 through ZqvMain.
//
// Input: the data type as a character ('3' is 3; any other byte gives its
// distance from '0', so hostile types come up too), '1' for modem mode (else
// direct), the ZQV number in two characters, then the address bytes (NULs and
// all, any length). Example: "3001V012A15".
#include <cstring>
#include <memory>

#include "address/parser.h"
#include "fuzz_support.h"
#include "qelsim.h"

namespace {

bool LegalKind(int32_t kind) {
    switch (kind) {
        case VK_HISTORY_RS: case VK_ALARM_SCAN: case VK_HISTORY_READ: case VK_ALARM_CHANNEL: case VK_ACTUAL_VALUE:
        case VK_STATION_TIME: case VK_STATION_DATE: case VK_CHANNEL_SCALING: case VK_SCALING_FACTOR:
        case VK_ACTUAL_STATUS: case VK_SYSTEM_INTERVAL: case VK_HISTORY_AGGREGATE: case VK_HISTORY_RR:
        case VK_AUTO_ANSWER: case VK_CONNECT: case VK_DISCONNECT:
            return true;
        default:
            return false;
    }
}

// What an accepted address promises the read and write requests.
void CheckAccepted(const zqv::AddressWords& words, std::size_t length) {
    ZQV_FUZZ_CHECK(length >= 4 && length <= zqv::kAddressMaxLength);
    ZQV_FUZZ_CHECK(LegalKind(words.varKind));
    const int32_t station = words.varKind == VK_CONNECT ? words.station - zqv::kConnectStationOffset : words.station;
    ZQV_FUZZ_CHECK(station >= 0 && station < zqv::kStations);
    ZQV_FUZZ_CHECK(words.valueBits == 16 || words.valueBits == 32);
    ZQV_FUZZ_CHECK(words.auxCode == zqv::kAuxCode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int32_t dataType = static_cast<int32_t>(data[0]) - '0';
    const bool modem = data[1] == '1';
    const uint32_t zqv = static_cast<uint32_t>((data[2] - '0') * 10 + (data[3] - '0'));
    const std::string_view address = zqvfuzz::Text(data + 4, size - 4);

    // The parser alone, on every byte of the address.
    zqv::AddressParse direct;
    direct.words.varIndex = -4242;
    zqv::ParseGateAddress(address, dataType, modem, zqv, direct);
    ZQV_FUZZ_CHECK(zqvfuzz::Terminated(direct.copy, sizeof direct.copy));
    const std::size_t length = address.substr(0, address.find('\0')).size();
    if (direct.accepted) CheckAccepted(direct.words, length);
    if (length > zqv::kAddressMaxLength) ZQV_FUZZ_CHECK(!direct.accepted);

    // Request 3 with the host's text in memory of exactly its size: the
    // address and its NUL, or, when it is longer than the parser takes, the
    // first 33 bytes without any NUL.
    const std::size_t kept = length < zqv::kAddressCopySize ? length + 1 : zqv::kAddressCopySize;
    const auto text = std::make_unique<char[]>(kept);
    std::memcpy(text.get(), address.data(), kept < address.size() ? kept : address.size());
    if (length < zqv::kAddressCopySize) text[length] = '\0';

    static zqv::DriverContext* const context = new zqv::DriverContext();
    context->modemMode = modem ? 1 : 0;
    QelSim_ClearLogLines();
    TagDescriptor tag{};
    tag.address = text.get();
    tag.dataType = dataType;
    tag.varIndex = -4242;
    ZqvRequest request{};
    request.context = context;
    request.requestCode = ZQV_REQ_PARSE;
    request.zqvNumber = zqv;
    request.argument = &tag;
    const int32_t rc = ZqvMain(&request);
    ZQV_FUZZ_CHECK(rc == ZQV_OK || rc == ZQV_FAILED);
    ZQV_FUZZ_CHECK(tag.address == text.get() && tag.dataType == dataType);
    if (length <= zqv::kAddressMaxLength) {
        // The same verdict and words as the parser's on the same text.
        ZQV_FUZZ_CHECK((rc == ZQV_OK) == direct.accepted);
        ZQV_FUZZ_CHECK(tag.station == direct.words.station && tag.varKind == direct.words.varKind &&
                       tag.varIndex == direct.words.varIndex && tag.valueBits == direct.words.valueBits);
    } else {
        ZQV_FUZZ_CHECK(rc == ZQV_FAILED);
    }
    if (rc == ZQV_OK) {
        zqv::AddressWords words{tag.station, tag.varKind, tag.varIndex, tag.auxCode, tag.valueBits};
        CheckAccepted(words, length);
    }
    return 0;
}
