/*
 * Control functions of the simulated modem manager (ZQVWNMM). Tests and
 * tools use these; the driver never calls them. All functions are thread-safe.
 *
 * A station number connects to a simulated station (an omcsim station model)
 * attached to it. ZQVMM_Send feeds the model; ZQVMM_Receive hands out the
 * bytes it answered. Receive waits in virtual time: a byte that is late by
 * more than the connection's time-out, or a byte that never comes, makes the
 * call return 9 ("comm. error") at once, and the time-out counts as waited.
 * Only ZqvmmSim_SetRealTime(1) makes the calls really wait.
 *
 * A number without a station connects, by default, to a silent line: sends
 * vanish and every receive runs out of time. ZqvmmSim_SetUnattachedConnect(12)
 * makes such a connect fail with 12 ("connection timeout") instead.
 */
#ifndef ZQVOMC_ZQVMMSIM_H
#define ZQVOMC_ZQVMMSIM_H

#include <stdint.h>

#ifdef __cplusplus
namespace omcsim {
class Station;
}
extern "C" {
#endif

typedef enum ZqvmmSimCall {
    ZQVMMSIM_CONNECT = 0,
    ZQVMMSIM_DISCONNECT,
    ZQVMMSIM_TIMEOUT,
    ZQVMMSIM_SEND,
    ZQVMMSIM_RECEIVE,
    ZQVMMSIM_FLUSH,
    ZQVMMSIM_CALL_COUNT
} ZqvmmSimCall;

/* Result codes the simulation gives by itself. */
enum {
    ZQVMMSIM_ILLEGAL_REFERENCE = 7, /* no connection with this handle */
    ZQVMMSIM_CONN_BROKEN = 6,       /* the station was detached while connected */
    ZQVMMSIM_COMM_ERROR = 9,        /* no byte within the time-out */
    ZQVMMSIM_CONNECT_TIMEOUT = 12   /* nothing answers at this station number (see below) */
};

/* Drops every connection, attached station, failure and counter, and turns
 * real-time waiting off. */
void ZqvmmSim_Reset(void);
/* Makes the next `times` calls of `call` answer `code` without effect
 * (times < 0: every call from now on; code 0 or times 0 clears). */
void ZqvmmSim_FailCall(ZqvmmSimCall call, int32_t code, int32_t times);
/* How often a modem-manager call was made since the last reset. */
int32_t ZqvmmSim_CallCount(ZqvmmSimCall call);
/* Number of connections currently open. */
int32_t ZqvmmSim_OpenConnections(void);

/* Attaches a station of its own, built from station-file text (NULL: the
 * built-in station), to a station number. 0 done; -1 the text does not read. */
int32_t ZqvmmSim_AttachStationText(uint16_t station, const char* text);
/* Detaches whatever station the number has; open connections to it break. */
void ZqvmmSim_DetachStation(uint16_t station);
/* The handle of the newest connection to a station, 0 when none. */
uint16_t ZqvmmSim_HandleOf(uint16_t station);
/* The time-out (hundredths of a second) in effect on a connection, -1 when
 * there is no such connection. */
int32_t ZqvmmSim_ConnectionTimeout(uint16_t handle);
/* The time-out that the last receive which ran out of bytes waited, -1 none. */
int32_t ZqvmmSim_LastTimeout(void);
/* Receives that ran out of time since the last reset. */
int32_t ZqvmmSim_TimeoutCount(void);
/* Milliseconds that receives waited (answer delays and time-outs). */
int64_t ZqvmmSim_WaitedMs(void);
/* 1: receives sleep for real for the delays and time-outs; 0: virtual time. */
void ZqvmmSim_SetRealTime(int32_t on);
/* The code ZQVMM_Connect gives for a station number without a station:
 * 0 (after a reset) connects to a silent line; e.g. 12 refuses. */
void ZqvmmSim_SetUnattachedConnect(int32_t code);
/* The handle the next connection gets (never 0, 0xFFFE or 0xFFFF). */
void ZqvmmSim_SetNextHandle(uint16_t handle);

#ifdef __cplusplus
/* Attaches a station model that the caller owns and keeps alive until it is
 * detached or the manager is reset (NULL detaches). 0 done. */
int32_t ZqvmmSim_AttachStation(uint16_t station, omcsim::Station* model);
/* The station model attached to a number (attached or built here), or NULL;
 * valid until it is detached or the manager is reset. */
omcsim::Station* ZqvmmSim_Station(uint16_t station);
}
#endif

#endif /* ZQVOMC_ZQVMMSIM_H */
