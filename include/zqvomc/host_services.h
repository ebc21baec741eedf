/*
 * Services the driver imports from the host: the application-interface
 * library QELPRO (gate database, alerts, log) and the modem manager ZQVWNMM.
 *
 * The driver reaches them only through these dynamic symbols; a host may
 * supply its own. C linkage and the platform's default C calling convention.
 * On Linux the simulated libraries version their exports (QELPRO_1.0,
 * ZQVWNMM_1.0) so that the driver's reference to `err` never binds to the C
 * library's function of the same name.
 */
#ifndef ZQVOMC_HOST_SERVICES_H
#define ZQVOMC_HOST_SERVICES_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZQV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define ZQV_PRINTF_FORMAT(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- QELPRO: log ---------------------------------------------------------- */
/* Log levels the driver uses. */
enum { ZQV_LOG_DETAIL = 0, ZQV_LOG_DIAG = 8, ZQV_LOG_OPER = 32 };

void err(int32_t level, const char* format, ...) ZQV_PRINTF_FORMAT(2, 3);

/* ---- QELPRO: clients, gates, alerts --------------------------------------- */
/* Status 0 is success; 5 from the address look-up means "no such gate". */
enum { QEL_OK = 0, QEL_NO_SUCH_GATE = 5 };

uint16_t Qel5MkClient(const char* name, int32_t one, int32_t zero, uint8_t* clientId);
uint16_t Qel5RmClient(uint8_t clientId);
uint16_t Qel5GetGateIdByAddressStr(uint8_t clientId, uint8_t zqvNumber, const char* address, int32_t* gateId);
uint16_t Qel5Cook(uint8_t clientId, int32_t gateId, int32_t rawValue, double* value);
uint16_t Qel5PutGateVal(uint8_t clientId, int32_t gateId, int32_t mode, double value, int32_t time, uint16_t zero);
uint16_t Qel5GateForceLogEx(uint8_t clientId, int32_t gateId, double value, int32_t zero, int32_t time, int32_t zero2);
uint16_t Qel5GetGateVal(uint8_t clientId, int32_t mode, int32_t gateId, double* value, int32_t* aux1, int32_t* aux2);
uint16_t Qel5GetGateStr(uint8_t clientId, int32_t mode, int32_t gateId, char* text, int32_t* aux1, int32_t* aux2);
uint16_t Qel5StartAlert(uint8_t clientId, const char* source, const char* text, int32_t a1, int32_t a2, int32_t a3,
                        int32_t a4, int32_t flags, int32_t a6, int32_t a7, int32_t a8, int32_t a9, int32_t* alertId);
uint16_t Qel5StampAlert(uint8_t clientId, int32_t one, int32_t* alertId, int32_t code, int32_t z1, int32_t z2, int32_t z3);

/* ---- ZQVWNMM: modem manager ----------------------------------------------- */
/* Result codes with a meaning of their own to the driver. */
enum { ZQVMM_OK = 0, ZQVMM_WRITING_ERROR = 3, ZQVMM_CONN_BROKEN = 6, ZQVMM_COMM_ERROR = 9 };

int32_t ZQVMM_Connect(uint16_t station, int32_t timeout, uint16_t* handle);
int32_t ZQVMM_Disconnect(uint16_t handle);
int32_t ZQVMM_Timeout(uint16_t handle, int32_t timeout);
int32_t ZQVMM_Send(uint16_t handle, const char* bytes, int32_t length);
int32_t ZQVMM_Receive(uint16_t handle, char* buffer, int32_t length, int32_t* received);
int32_t ZQVMM_Flush(uint16_t handle);

#ifdef __cplusplus
}
#endif

#endif /* ZQVOMC_HOST_SERVICES_H */
