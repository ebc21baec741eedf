/*
 * Control functions of the simulated host library (QELPRO): define gates,
 * read back what the driver stored, logged and alerted, and make any host
 * call answer a chosen status. Tests and tools use these; the driver never
 * calls them. All functions are thread-safe.
 */
#ifndef ZQVOMC_QELSIM_H
#define ZQVOMC_QELSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host calls that can be counted and made to fail. */
typedef enum QelSimCall {
    QELSIM_MKCLIENT = 0,
    QELSIM_RMCLIENT,
    QELSIM_GATE_ID,
    QELSIM_COOK,
    QELSIM_PUT_GATE_VAL,
    QELSIM_FORCE_LOG,
    QELSIM_GET_GATE_VAL,
    QELSIM_GET_GATE_STR,
    QELSIM_START_ALERT,
    QELSIM_STAMP_ALERT,
    QELSIM_CALL_COUNT
} QelSimCall;

enum { QELSIM_TEXT_SIZE = 81 }; /* text gates hold at most 80 characters */

/* Forgets gates, clients, alerts, log lines, failures and counters. */
void QelSim_Reset(void);
/* Like QelSim_Reset, but the gates stay defined with their ids: each is put
 * back to its state right after QelSim_DefineGate (value, time, text, put
 * count and forced log entries cleared). For a caller that defines the same
 * gates before every run (a fuzz target). */
void QelSim_ResetValues(void);
/* Echo every log line to standard error as it arrives (0 off, else on). */
void QelSim_SetEcho(int32_t on);
/* Called for every log line, after it is kept; null removes the hook. */
typedef void (*QelSimLogHook)(int32_t level, const char* text, void* user);
void QelSim_SetLogHook(QelSimLogHook hook, void* user);

/* Defines a gate of driver `zqv` by address and host data type. Returns the
 * new gate id (1, 2, ...), or the existing id when the gate is already
 * defined with that address. */
int32_t QelSim_DefineGate(uint8_t zqv, const char* address, int32_t dataType);
/* 1 and the id when the gate exists, else 0. */
int32_t QelSim_FindGate(uint8_t zqv, const char* address, int32_t* gateId);
int32_t QelSim_GateCount(void);
/* Address, ZQV and data type of a gate; 1 when it exists. */
int32_t QelSim_GateInfo(int32_t gateId, char* address, int32_t size, uint8_t* zqv, int32_t* dataType);

/* The gate's current value, the time given with it (0 = none) and how many
 * times it was put. 1 when the gate exists. */
int32_t QelSim_GetValue(int32_t gateId, double* value, int32_t* time, int32_t* puts);
int32_t QelSim_SetValue(int32_t gateId, double value);
int32_t QelSim_SetText(int32_t gateId, const char* text);
int32_t QelSim_GetText(int32_t gateId, char* text, int32_t size);

/* Entries that forced logging appended to a gate. */
int32_t QelSim_LogEntryCount(int32_t gateId);
int32_t QelSim_GetLogEntry(int32_t gateId, int32_t index, double* value, int32_t* time);

/* Called for every forced log entry, on the thread of the driver request
 * that logged it, after the host lock is released; null removes the hook. */
typedef void (*QelSimForceLogHook)(int32_t gateId, double value, int32_t time, void* user);
void QelSim_SetForceLogHook(QelSimForceLogHook hook, void* user);
/* Whether forced log entries are also kept for QelSim_GetLogEntry (default
 * 1); a long-running host that takes them through the hook passes 0. */
void QelSim_KeepLogEntries(int32_t keep);

/* Lines the driver logged with err(). */
int32_t QelSim_LogLineCount(void);
int32_t QelSim_GetLogLine(int32_t index, int32_t* level, char* text, int32_t size);
void QelSim_ClearLogLines(void);
/* Whether err() keeps its lines for QelSim_GetLogLine (default 1; QelSim_Reset
 * leaves the choice as it is). With 0 each line is still formatted, echoed and
 * handed to the log hook, but not kept: a fuzz target, which never reads them
 * back, spares a string per line. */
void QelSim_KeepLogLines(int32_t keep);

/* Alerts raised with Qel5StartAlert, in order. */
int32_t QelSim_AlertCount(void);
int32_t QelSim_GetAlert(int32_t index, char* source, int32_t sourceSize, char* text, int32_t textSize,
                        int32_t* alertId, int32_t* stamped);

/* Clients registered with Qel5MkClient, in order; active is 0 once removed. */
int32_t QelSim_ClientCount(void);
int32_t QelSim_GetClient(int32_t index, char* name, int32_t size, uint8_t* clientId, int32_t* active);

/* Makes the next `times` calls of `call` answer `status` without effect
 * (times < 0: every call from now on; status 0 or times 0 clears). */
void QelSim_FailCall(QelSimCall call, uint16_t status, int32_t times);
/* How often a host call was made since the last reset. */
int32_t QelSim_CallCount(QelSimCall call);

#ifdef __cplusplus
}
#endif

#endif /* ZQVOMC_QELSIM_H */
