// Gates as the tool names them: an address, and a host data type that
// follows from the address form unless given ("ADDRESS:TYPE"). Also the
// value area the driver reads and writes, and gate files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqvomc/zqvomc.h"

namespace zqvomc {

struct GateSpec {
    std::string address;
    int32_t dataType = 0;
};

// The data type an address form takes: real for V, C, S, H and P101..199;
// text for T and D; command for "!" addresses; integer for the others.
// nullopt when no address form starts like this.
std::optional<int32_t> DefaultDataType(std::string_view address);
// "int" (0), "int1", "int2", "real" (3), "command" (6), "text" (7), or the number.
std::optional<int32_t> DataTypeFromName(std::string_view name);
const char* DataTypeName(int32_t dataType);
// The names DataTypeFromName takes, for messages.
const char* DataTypeNames();

// "ADDRESS" or "ADDRESS:TYPE". Throws a usage error naming `where`.
GateSpec ParseGateSpec(std::string_view text, const std::string& where = "");
// A gate file: one address and an optional type a line ("V012A1", "P012V5 int1"
// or "P012V5:int1"); blank lines and "#" comments are skipped. Throws a usage
// error with the file and line.
std::vector<GateSpec> ReadGateFile(const std::string& path);

// A value to write, checked as the station and the driver would take it, by
// the address form: Tnnn "HH:MM:SS" (or now), Dnnn "YY/MM/DD" (or today),
// the integers of P and I registers 0..65535 (the station takes an unsigned
// word), reals finite. False with a reason (naming the range) if not.
bool CheckWriteValue(const GateSpec& spec, const std::string& text, std::string* why);

// The variable kind's name ("actual value").
const char* KindName(int32_t varKind);
// Gates that only receive values from alarm scans and history retrievals.
bool IsReceiveOnly(int32_t varKind);
// Gates the driver's write request takes: the set commands, alarm scans,
// history retrievals and the modem-mode connection gates.
bool IsWritable(int32_t varKind);

// The host's value area of one gate: a 32-bit float at its start, a 16-bit
// integer in its second half, or text.
struct ValueArea {
    alignas(8) unsigned char bytes[256] = {};
};

// The value as the gate holds it ("12.5", "7", "14:02:11").
std::string DecodeValue(int32_t dataType, int32_t valueBits, const ValueArea& area);
// Puts a written value into the area; false with a reason when the text is
// not a value of the gate's type.
bool EncodeValue(int32_t dataType, int32_t valueBits, const std::string& text, ValueArea* area, std::string* why);

// The descriptor of a read or write of a defined gate: its address, type and
// the words the driver's parse gave it, with `area` as its value area. The
// address must outlive the request.
TagIoDescriptor GateIo(const std::string& address, int32_t dataType, const TagDescriptor& tag, ValueArea* area);

}  // namespace zqvomc
