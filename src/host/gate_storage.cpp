/*
 * Resolves a gate from its address text, turns a raw station value into the gate's value through
 * the host's cook call, and then stores it now, stores it at a given time, or forces a log entry
 * at that time. Each store runs the lookup and the cook again. Reads go the other way: a gate's
 * database value is placed into a request's text, float or 16-bit word area. The helpers log a
 * failure before returning false, so callers only need to test the result.
 */
#include "host/gate_storage.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr int32_t kPutMode = 2;
constexpr int32_t kReadMode = 16;

// Looks the gate up and cooks the raw value. False after logging a failure.
bool LookUpAndCook(const DriverContext* context, const char* address, int32_t raw, int32_t* gateId, double* value) {
    const uint16_t rc = Qel5GetGateIdByAddressStr(context->clientId, context->zqvNumber, address, gateId);
    if (rc != QEL_OK) {
        // A missing gate logs one extra line naming it, before the return-code line that every
        // lookup failure logs.
        if (rc == QEL_NO_SUCH_GATE) err(ZQV_LOG_DIAG, "ZQVOMC: Tag %s not found in Database", address);
        err(ZQV_LOG_DIAG, "ZQVOMC: Failed to get gate ID Gate %s: rc = %d", address, static_cast<int>(rc));
        return false;
    }
    const uint16_t cookRc = Qel5Cook(context->clientId, *gateId, raw, value);
    if (cookRc != QEL_OK) {
        err(ZQV_LOG_OPER, "ZQVOMC: Qel Cook Failed. GAS: %s rc = %d", address, static_cast<int>(cookRc));
        return false;
    }
    return true;
}

// PutAt and LogAt are shared by the timed stores. They take the time already in host seconds, and
// pass on a -1 from a failed HostTimeOf as it is.
bool PutAt(const DriverContext* context, int32_t gateId, double value, int32_t when) {
    if (Qel5PutGateVal(context->clientId, gateId, kPutMode, value, when, 0) != QEL_OK) {
        err(ZQV_LOG_OPER, "ZqvOMC: Write gate id %x fail", static_cast<unsigned>(gateId));
        return false;
    }
    return true;
}

bool LogAt(const DriverContext* context, const char* address, int32_t gateId, double value, int32_t when) {
    if (Qel5GateForceLogEx(context->clientId, gateId, value, 0, when, 0) != QEL_OK) {
        err(ZQV_LOG_OPER, "ZqvOMC: Force gate log fail Tag %s", address);
        return false;
    }
    return true;
}

}  // namespace

// The local-time conversion's result in the host's 32-bit time: -1 when it
// fails, and -1 too for a time the host's 32 bits cannot hold (rather than a
// wrapped time decades away).
int32_t HostTimeOf(std::tm* time) {
    // mktime reads the fields as local time and may normalise them in place, so the caller's tm
    // can come back changed.
    const std::time_t seconds = std::mktime(time);
    // For example, a mktime result of 2^31 seconds gives -1 here, where the cast alone would give
    // a negative time.
    if (seconds < INT32_MIN || seconds > INT32_MAX) return -1;
    return static_cast<int32_t>(seconds);
}

float ToFloat(double value) {
    // Beyond the float range the conversion is undefined in C++; give what
    // IEEE rounding gives, the infinity of the value's sign.
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    // Example: 1e39 lies above the float maximum (about 3.4e38) and gives +infinity; -1e39 gives
    // -infinity.
    if (value > kMax) return std::numeric_limits<float>::infinity();
    if (value < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);  // NaN stays NaN
}

bool StoreGateValue(DriverContext* context, const char* address, int32_t raw) {
    int32_t gateId = 0;
    double value = 0.0;
    if (!LookUpAndCook(context, address, raw, &gateId, &value)) return false;
    // Unlike the timed stores, this store passes 0 as the time argument.
    const uint16_t rc = Qel5PutGateVal(context->clientId, gateId, kPutMode, value, 0, 0);
    if (rc != QEL_OK) {
        err(ZQV_LOG_OPER, "ZQVOMC: QelPutGateVal Failed. GAS: %s rc = %d", address, static_cast<int>(rc));
        return false;
    }
    return true;
}

bool StoreGateValueAt(DriverContext* context, const char* address, int32_t raw, std::tm* time) {
    int32_t gateId = 0;
    double value = 0.0;
    if (!LookUpAndCook(context, address, raw, &gateId, &value)) return false;
    return PutAt(context, gateId, value, HostTimeOf(time));
}

bool StoreGateValueAtTime(DriverContext* context, const char* address, int32_t raw, int32_t hostTime) {
    int32_t gateId = 0;
    double value = 0.0;
    if (!LookUpAndCook(context, address, raw, &gateId, &value)) return false;
    return PutAt(context, gateId, value, hostTime);
}

bool ForceGateLog(DriverContext* context, const char* address, int32_t raw, std::tm* time) {
    int32_t gateId = 0;
    double value = 0.0;
    if (!LookUpAndCook(context, address, raw, &gateId, &value)) return false;
    return LogAt(context, address, gateId, value, HostTimeOf(time));
}

bool ForceGateLogAtTime(DriverContext* context, const char* address, int32_t raw, int32_t hostTime) {
    int32_t gateId = 0;
    double value = 0.0;
    if (!LookUpAndCook(context, address, raw, &gateId, &value)) return false;
    return LogAt(context, address, gateId, value, hostTime);
}

int16_t TruncateToInt16(double value) {
    // NaN fails both comparisons; 2^63 is exact in a double.
    if (!(value >= -0x1p63 && value < 0x1p63)) return 0;
    const auto whole = static_cast<int64_t>(value);  // toward zero, in range
    // Keeps the low 16 bits through unsigned casts. 70000.9 becomes 70000 and then 4464; 40000
    // becomes -25536; -1.5 becomes -1.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(whole) & 0xFFFFu));
}

bool GetGateValFromDatabase(ZqvRequest* request) {
    const DriverContext* context = ContextOf(request);
    auto* io = static_cast<TagIoDescriptor*>(request->argument);
    const char* address = io->address;
    int32_t gateId = 0;
    // This is the same lookup as in LookUpAndCook, but without a cook: the read returns the gate's
    // stored value.
    const uint16_t rc = Qel5GetGateIdByAddressStr(context->clientId, context->zqvNumber, address, &gateId);
    if (rc == QEL_NO_SUCH_GATE) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Gate %s not found in Database", address);
        return false;
    }
    if (rc != QEL_OK) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Failed to get gate ID Gate %s: rc = %d", address, static_cast<int>(rc));
        return false;
    }
    int32_t aux1 = 0;
    int32_t aux2 = 0;
    // Text gates are read straight into the request's value area, and a failed text read returns
    // false without a log line.
    if (io->dataType == ZQV_TYPE_TEXT) {
        return Qel5GetGateStr(context->clientId, kReadMode, gateId, static_cast<char*>(io->value), &aux1, &aux2) ==
               QEL_OK;
    }
    double value = 0.0;
    if (Qel5GetGateVal(context->clientId, kReadMode, gateId, &value, &aux1, &aux2) != QEL_OK) {
        err(ZQV_LOG_OPER, "ZQVOMC: Failed to get gate val. GAS=%s", address);
        return false;
    }
    // 32-bit requests get a float (an infinity beyond the float range); any other width gets the
    // truncated 16-bit word, so 2.9 reads as 2.
    if (io->valueBits == 32) {
        ZqvSetValueReal(io->value, ToFloat(value));
    } else {
        ZqvSetValueWord(io->value, static_cast<uint16_t>(TruncateToInt16(value)));
    }
    return true;
}

uint16_t StartAlert(ZqvRequest* request, const char* text, int32_t* alertId) {
    const DriverContext* context = ContextOf(request);
    // Returns the host's status word unchanged; ReadDataBuffer only logs a nonzero result and goes
    // on reading.
    return Qel5StartAlert(context->clientId, "ZQVOMC", text, 1000, 0x60000000, 1000, 0, 0x14, 0, 0, 1, 0xFFFF,
                          alertId);
}

uint16_t EndAlert(ZqvRequest* request, int32_t* alertId) {
    const DriverContext* context = ContextOf(request);
    // Stamps the alert whose id StartAlert wrote. After a failed start, the id is whatever the
    // caller set it to (ReadDataBuffer sets it to 0).
    return Qel5StampAlert(context->clientId, 1, alertId, 6, 0, 0, 0);
}

}  // namespace zqv
