/*
 * Control functions of the simulated modem manager (ZQVWNMM). Tests and
 * tools use these; the driver never calls them. All functions are thread-safe.
 */
#ifndef ZQVOMC_ZQVMMSIM_H
#define ZQVOMC_ZQVMMSIM_H

#include <stdint.h>

#ifdef __cplusplus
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

/* Drops every connection, failure and counter. */
void ZqvmmSim_Reset(void);
/* Makes the next `times` calls of `call` answer `code` without effect
 * (times < 0: every call from now on; code 0 or times 0 clears). */
void ZqvmmSim_FailCall(ZqvmmSimCall call, int32_t code, int32_t times);
/* How often a modem-manager call was made since the last reset. */
int32_t ZqvmmSim_CallCount(ZqvmmSimCall call);
/* Number of connections currently open. */
int32_t ZqvmmSim_OpenConnections(void);

#ifdef __cplusplus
}
#endif

#endif /* ZQVOMC_ZQVMMSIM_H */
