// A station's answer: CheckResponse on the text as reception delivers it,
// then one single-answer command of the driver run through the fake port
// against a station that answers each command line with that text.
//
// Input: a first byte whose lowest bit gives the payload its CRC digits and
// carriage return (odd) or sends the bytes as they stand (even), and whose
// other bits choose the command (kCommands, counted modulo their number);
// then the payload. Example: "1\"A3\",12.5,0" ('1': framed, GetValue).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/clock.h"
#include "commands/config.h"
#include "commands/exchange.h"
#include "commands/session.h"
#include "commands/values.h"
#include "fuzz_support.h"
#include "history/history.h"
#include "link/frame.h"
#include "link/transport.h"
#include "wire.h"

namespace {

// A gate of station 12 with a value area of exactly the host's size for it.
struct Gate {
    // The host's descriptor for this gate; its value pointer is set to the gate's own area in the
    // constructor.
    TagIoDescriptor io{};
    // Owned by the gate and sized by the caller, so a command that writes past the host's size for
    // this kind of gate runs off the end of this allocation.
    std::unique_ptr<unsigned char[]> value;
    // The call the command functions take, tying the context, the descriptor and station kStation
    // together.
    zqv::GateCall call{};

    // The value area is allocated before io.value takes its address; valueBits is 32 for real
    // gates and 16 for every other data type.
    Gate(zqv::DriverContext* context, const char* address, int32_t dataType, std::size_t valueSize) {
        value = std::make_unique<unsigned char[]>(valueSize);
        io.address = address;
        io.station = zqvfuzz::kStation;
        io.dataType = dataType;
        io.valueBits = dataType == ZQV_TYPE_REAL ? 32 : 16;
        io.value = value.get();
        call.context = context;
        call.io = &io;
        call.station = zqvfuzz::kStation;
        // Copies the address into the call's own field, cut to that field's size and always
        // terminated.
        std::snprintf(call.address, sizeof call.address, "%s", address);
    }
    void PutFloat(float f) { ZqvSetValueReal(value.get(), f); }
    void PutWord(uint16_t w) { ZqvSetValueWord(value.get(), w); }
    // Writes at most 80 characters and a terminator, so it is used only on gates built with
    // kTextArea.
    void PutText(const char* text) { std::snprintf(reinterpret_cast<char*>(value.get()), 81, "%s", text); }
};

constexpr std::size_t kNumberArea = ZQV_VALUE_SIZE;
constexpr std::size_t kTextArea = 81;   // the host's text gates
// Payloads longer than this skip the first byte's choice and always run GetValue.
constexpr std::size_t kLongAnswer = 600;

// The three results any command may give on any answer; any other result fails the check.
bool Common(zqv::CommandResult rc) {
    return rc == zqv::CommandResult::kDone || rc == zqv::CommandResult::kRefused ||
           rc == zqv::CommandResult::kNoAnswer;
}

// The commands, one per run: the first byte's upper seven bits choose.
enum Command : int {
    // The enumerator's value is the command number the first byte selects, and kCommands (21) is
    // the modulus.
    kEchoOff, kNameAddress, kEnterExit, kGetValue, kActualValues, kAckAlarms, kGetTime, kGetDate, kSetTime,
    kSetDate, kGetScaling, kSetScaling, kGetFactor, kSetFactor, kStatusWhole, kStatusReal, kSetWhole, kSetReal,
    kGetInterval, kSetInterval, kBufferRange, kCommands
};

// CheckResponse alone, on the payload cut to kMaxResponse and copied into a buffer of exactly its
// length plus terminator.
void CheckResponseAlone(std::string_view payload) {
    const std::size_t n = payload.size() < zqv::kMaxResponse ? payload.size() : zqv::kMaxResponse;
    const auto response = std::make_unique<char[]>(n + 1);
    std::memcpy(response.get(), payload.data(), n);
    response[n] = '\0';
    // Exactly kErrorTextSize, so an error text written past its size leaves the allocation.
    const auto errorText = std::make_unique<char[]>(zqv::kErrorTextSize);
    const int rc = zqv::CheckResponse(response.get(), errorText.get());
    ZQV_FUZZ_CHECK(rc == 0 || rc == 1);
    ZQV_FUZZ_CHECK(zqvfuzz::Terminated(errorText.get(), zqv::kErrorTextSize));
    // An accepted response has an empty error text, at least four characters and no carriage
    // return left in it.
    if (rc == 1) {
        ZQV_FUZZ_CHECK(errorText[0] == '\0');
        ZQV_FUZZ_CHECK(std::strlen(response.get()) >= 4);
        ZQV_FUZZ_CHECK(std::strchr(response.get(), '\r') == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // An empty input has no first byte to choose the framing and command.
    if (size == 0) return 0;
    const bool framed = (data[0] & 1) != 0;
    // A long answer (a frame too long among them) goes to GetValue: read a
    // character at a time, seven times over, its length is what it tests.
    const std::string_view payload = zqvfuzz::Text(data + 1, size - 1);
    // Example: first byte '1' (49) is framed, and 49 >> 1 = 24, 24 % 21 = 3, kGetValue.
    const int command = payload.size() > kLongAnswer ? kGetValue : (data[0] >> 1) % kCommands;
    // Runs on every input, framed or not, before any command and whichever command is chosen.
    CheckResponseAlone(payload);

    // Loaded and wired once for the whole fuzzing process; the comma expression makes Wire run
    // only at the first call.
    static zqvfuzz::LoadedDriver driver("IFG=50\n");
    static zqvfuzz::ScriptedStation station;
    static const bool wired = (station.Wire(driver.Port()), true);
    (void)wired;
    // The single answer: with the low bit set, zqvtest::Frame adds the CRC digits and carriage
    // return; otherwise the payload goes out unchanged.
    std::vector<std::string> answers;
    answers.push_back(framed ? zqvtest::Frame(std::string(payload)) : std::string(payload));
    const zqvfuzz::Run run(driver, station, answers, true);
    zqv::DriverContext* context = driver.Context();
    const uint16_t s = zqvfuzz::kStation;

    switch (command) {
        // Session.
        case kEchoOff: {
            ZQV_FUZZ_CHECK(Common(zqv::SetEchoOff(context, s)));
            break;
        }
        case kNameAddress: ZQV_FUZZ_CHECK(Common(zqv::GetStationNameAddress(context, s))); break;
        case kEnterExit: {
            // EnterSystem may succeed or not on this answer, but ExitSystem must report 1 either
            // way.
            const int entered = zqv::EnterSystem(context, s);
            ZQV_FUZZ_CHECK(entered == 0 || entered == 1);
            ZQV_FUZZ_CHECK(zqv::ExitSystem(context, s) == 1);
            break;
        }
        // Values and alarms.
        case kGetValue:
        case kActualValues:
        case kAckAlarms: {
            Gate gate(context, "V012A1", ZQV_TYPE_REAL, kNumberArea);
            float value = 0.0f;
            // Only GetValue's result is checked; the other two commands run for what they read and
            // write, and their results are discarded.
            if (command == kGetValue) ZQV_FUZZ_CHECK(Common(zqv::GetValue(&gate.call, &value)));
            if (command == kActualValues) (void)zqv::GetActualValues(&gate.call, "A1");
            if (command == kAckAlarms) (void)zqv::AckAlarms(&gate.call);
            break;
        }
        // Clock: read into exactly the text the command promises, or write.
        case kGetTime:
        case kGetDate: {
            Gate gate(context, command == kGetTime ? "T012" : "D012", ZQV_TYPE_TEXT, kTextArea);
            // The clock text gets exactly kClockTextSize bytes, so a longer write leaves the
            // allocation.
            const auto text = std::make_unique<char[]>(zqv::kClockTextSize);
            const zqv::CommandResult rc = command == kGetTime ? zqv::GetTime(&gate.call, text.get()) : zqv::GetDate(&gate.call, text.get());
            ZQV_FUZZ_CHECK(Common(rc));
            // A completed read must yield a string the driver's own checker accepts.
            if (rc == zqv::CommandResult::kDone && command == kGetTime) ZQV_FUZZ_CHECK(zqv::CheckTimeString(text.get()) == 1);
            if (rc == zqv::CommandResult::kDone && command == kGetDate) ZQV_FUZZ_CHECK(zqv::CheckDateString(text.get()) == 1);
            break;
        }
        case kSetTime: {
            Gate time(context, "T012", ZQV_TYPE_TEXT, kTextArea);
            // The set commands send a fixed valid value, so the station's answer is the only
            // varying input.
            time.PutText("12:30:00");
            ZQV_FUZZ_CHECK(Common(zqv::SetTime(&time.call, reinterpret_cast<const char*>(time.value.get()))));
            break;
        }
        case kSetDate: {
            Gate date(context, "D012", ZQV_TYPE_TEXT, kTextArea);
            date.PutText("99/03/08");
            ZQV_FUZZ_CHECK(Common(zqv::SetDate(&date.call, reinterpret_cast<const char*>(date.value.get()))));
            break;
        }
        // Channel configuration.
        case kGetScaling: {
            Gate scaling(context, "C012A1L", ZQV_TYPE_REAL, kNumberArea);
            zqv::ChannelScaling read{};
            ZQV_FUZZ_CHECK(Common(zqv::GetChannelScaling(&scaling.call, &read)));
            break;
        }
        case kSetScaling: {
            Gate scaling(context, "C012A1L", ZQV_TYPE_REAL, kNumberArea);
            scaling.PutFloat(5.0f);
            ZQV_FUZZ_CHECK(Common(zqv::SetChannelScaling(&scaling.call)));
            break;
        }
        case kGetFactor: {
            Gate factor(context, "S012S2", ZQV_TYPE_REAL, kNumberArea);
            float f = 0.0f;
            ZQV_FUZZ_CHECK(Common(zqv::GetScalingFactor(&factor.call, &f)));
            break;
        }
        case kSetFactor: {
            Gate factor(context, "S012S2", ZQV_TYPE_REAL, kNumberArea);
            factor.PutFloat(2.5f);
            ZQV_FUZZ_CHECK(Common(zqv::SetScalingFactor(&factor.call)));
            break;
        }
        case kStatusWhole:
        case kSetWhole: {
            // The word 7 is the value SetActualValue sends; GetActualStatus reads into the same
            // gate.
            Gate whole(context, "P012V5", ZQV_TYPE_INT0, kNumberArea);
            whole.PutWord(7);
            const zqv::CommandResult rc = command == kStatusWhole ? zqv::GetActualStatus(&whole.call) : zqv::SetActualValue(&whole.call);
            ZQV_FUZZ_CHECK(Common(rc));
            break;
        }
        case kStatusReal:
        case kSetReal: {
            Gate real(context, "P012V105", ZQV_TYPE_REAL, kNumberArea);
            real.PutFloat(1.5f);
            const zqv::CommandResult rc = command == kStatusReal ? zqv::GetActualStatus(&real.call) : zqv::SetActualValue(&real.call);
            ZQV_FUZZ_CHECK(Common(rc));
            break;
        }
        case kGetInterval:
        case kSetInterval: {
            // An INT1 interval gate holding 20, used both to read and to write the system
            // interval.
            Gate interval(context, "I012Q", ZQV_TYPE_INT1, kNumberArea);
            interval.PutWord(20);
            const zqv::CommandResult rc = command == kGetInterval ? zqv::GetSystemInterval(&interval.call)
                                                   : zqv::SetSystemInterval(&interval.call);
            ZQV_FUZZ_CHECK(Common(rc));
            break;
        }
        // History buffer range: both fields in buffers of exactly their size.
        default: {
            // Reached only by kBufferRange, the sole command number below kCommands without a case
            // of its own.
            Gate history(context, "!H012B1", ZQV_TYPE_COMMAND, kNumberArea);
            // Both fields get exactly kRangeWideField bytes; after a completed read the fourth
            // field must be shorter than kHistoryTextSize.
            const auto first = std::make_unique<char[]>(zqv::kRangeWideField);
            const auto fourth = std::make_unique<char[]>(zqv::kRangeWideField);
            const zqv::CommandResult rc = zqv::GetBufferRange(&history.call, 1, first.get(), fourth.get());
            ZQV_FUZZ_CHECK(Common(rc));
            if (rc == zqv::CommandResult::kDone) ZQV_FUZZ_CHECK(std::strlen(fourth.get()) < static_cast<std::size_t>(zqv::kHistoryTextSize));
            break;
        }
    }
    return 0;
}
