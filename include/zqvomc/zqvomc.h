/*
 * zqvomc: the C interface of the OMC 2650 station driver (ZQVWNOMC).
 *
 * These are the records that the host and the driver exchange through the
 * one exported entry point ZqvMain. Every record is a plain C struct with
 * natural alignment; on 32-bit Windows each field listed as 32 bits and each
 * pointer is four bytes wide, which gives the host's own layout. On 64-bit
 * Linux pointers are eight bytes and the same declarations apply.
 */
#ifndef ZQVOMC_ZQVOMC_H
#define ZQVOMC_ZQVOMC_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(_WIN32) && !defined(_WIN64)
#define ZQV_CALL __stdcall
#else
#define ZQV_CALL
#endif

/* Helpers of this header only; undefined at its end. */
#ifdef __cplusplus
#define ZQV_STATIC_ASSERT_(condition, message) static_assert(condition, message)
#define ZQV_BYTES_(pointer) static_cast<unsigned char*>(pointer)
#define ZQV_CONST_BYTES_(pointer) static_cast<const unsigned char*>(pointer)
#else
#define ZQV_STATIC_ASSERT_(condition, message) _Static_assert(condition, message)
#define ZQV_BYTES_(pointer) ((unsigned char*)(pointer))
#define ZQV_CONST_BYTES_(pointer) ((const unsigned char*)(pointer))
#endif

/* The records below are checked against the host's layout where the host
 * runs: 32-bit Windows, every field and pointer four bytes wide. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZQV_HOST_LAYOUT_ 1
#else
#define ZQV_HOST_LAYOUT_ 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Request codes (ZqvRequest.requestCode) ---------------------------- */
enum {
    ZQV_REQ_LOAD = 1,           /* argument: LoadParams                      */
    ZQV_REQ_WARM_START = 2,     /* argument: WarmStartParams                 */
    ZQV_REQ_PARSE = 3,          /* argument: TagDescriptor                   */
    ZQV_REQ_PARSE_BLOCK = 4,    /* argument: BlockParseParams (refused)      */
    ZQV_REQ_READ = 5,           /* argument: TagIoDescriptor                 */
    ZQV_REQ_READ_2 = 6,         /* argument: TagIoDescriptor                 */
    ZQV_REQ_WRITE = 7,          /* argument: TagIoDescriptor                 */
    ZQV_REQ_WRITE_2 = 10,       /* argument: TagIoDescriptor                 */
    ZQV_REQ_END = 11,           /* no argument                               */
    ZQV_REQ_CLOSE_LINE = 12,    /* no argument                               */
    ZQV_REQ_REOPEN_LINE = 13,   /* no argument                               */
    ZQV_REQ_IDENTIFY = 14,      /* argument: DriverInfo (filled by driver)   */
    ZQV_REQ_CHANGE_PARAMS = 15  /* argument: ChangeParams                    */
};

/* ---- Result codes ------------------------------------------------------- */
enum {
    ZQV_OK = 0,          /* success                                          */
    ZQV_FAILED = 1,      /* refused, malformed or failed                     */
    ZQV_UNREACHABLE = 2  /* line or station could not be reached             */
};

/* ---- Host data types (TagDescriptor.dataType) --------------------------- */
enum {
    ZQV_TYPE_INT0 = 0,     /* integer gate                                   */
    ZQV_TYPE_INT1 = 1,     /* integer gate                                   */
    ZQV_TYPE_INT2 = 2,     /* integer gate (auto-answer only)                */
    ZQV_TYPE_REAL = 3,     /* 32-bit float                                   */
    ZQV_TYPE_COMMAND = 6,  /* command gate ("!" addresses)                   */
    ZQV_TYPE_TEXT = 7      /* text gate                                      */
};

/* ---- Variable-kind codes (TagDescriptor.varKind) ------------------------ */
enum {
    VK_HISTORY_RS = 1,
    VK_ALARM_SCAN = 10,
    VK_HISTORY_READ = 20,
    VK_ALARM_CHANNEL = 30,
    VK_ACTUAL_VALUE = 40,
    VK_STATION_TIME = 50,
    VK_STATION_DATE = 60,
    VK_CHANNEL_SCALING = 70,
    VK_SCALING_FACTOR = 80,
    VK_ACTUAL_STATUS = 90,
    VK_SYSTEM_INTERVAL = 100,
    VK_HISTORY_AGGREGATE = 110,
    VK_HISTORY_RR = 120,
    VK_AUTO_ANSWER = 130,
    VK_CONNECT = 140,
    VK_DISCONNECT = 150
};

/* The variable kinds a write request (ZQV_REQ_WRITE) runs; the driver
 * refuses a write of any other kind. */
static inline int ZqvKindIsWritable(int32_t varKind) {
    switch (varKind) {
        case VK_ALARM_SCAN:
        case VK_HISTORY_READ:
        case VK_STATION_TIME:
        case VK_STATION_DATE:
        case VK_CHANNEL_SCALING:
        case VK_SCALING_FACTOR:
        case VK_ACTUAL_STATUS:
        case VK_SYSTEM_INTERVAL:
        case VK_AUTO_ANSWER:
        case VK_CONNECT:
        case VK_DISCONNECT: return 1;
        default: return 0;
    }
}

/* Modem connection slot markers (DriverContext.connections). */
enum {
    ZQV_CONN_NONE = 0xFFFF,         /* never connected                       */
    ZQV_CONN_DISCONNECTED = 0xFFFE  /* disconnected on request               */
};

/* ---- Request block ------------------------------------------------------ */
typedef struct ZqvRequest {
    void* context;        /* the instance's DriverContext (not for 14)      */
    int32_t requestCode;  /* 1..15                                           */
    uint32_t zqvNumber;   /* driver instance number; read by load only       */
    uint32_t reserved;    /* host word                                       */
    void* argument;       /* request's argument record                       */
} ZqvRequest;

#if ZQV_HOST_LAYOUT_
ZQV_STATIC_ASSERT_(sizeof(ZqvRequest) == 20, "ZqvRequest is five 32-bit fields");
ZQV_STATIC_ASSERT_(offsetof(ZqvRequest, argument) == 16, "ZqvRequest.argument is the fifth field");
#endif

/* ---- Identification (request 14) ---------------------------------------- */
typedef struct DriverInfo {
    uint32_t version;      /* 70: version 7.00 in tenths                     */
    const char* name;      /* "OMC 2650 "                                    */
    const char* banner;    /* installation banner, code page 437             */
    uint32_t contextSize;  /* bytes the host allocates per instance          */
    uint32_t field5;       /* 4                                              */
    uint16_t baudRate;     /* 9600                                           */
    uint16_t dataBits;     /* 8                                              */
    uint16_t stopBits;     /* 0: one stop bit                                */
    uint16_t parity;       /* 0: none                                        */
    uint32_t field10;      /* 3                                              */
} DriverInfo;

#if ZQV_HOST_LAYOUT_
ZQV_STATIC_ASSERT_(sizeof(DriverInfo) == 32, "DriverInfo is 32 bytes");
ZQV_STATIC_ASSERT_(offsetof(DriverInfo, baudRate) == 20, "DriverInfo's line settings follow the fifth field");
#endif

/* ---- Serial line parameters --------------------------------------------- */
enum { ZQV_PORT_NAME_SIZE = 12 };

/* Stop bits and parity carry the Windows DCB codes. */
enum { ZQV_ONESTOPBIT = 0, ZQV_ONE5STOPBITS = 1, ZQV_TWOSTOPBITS = 2 };
enum { ZQV_NOPARITY = 0, ZQV_ODDPARITY = 1, ZQV_EVENPARITY = 2, ZQV_MARKPARITY = 3, ZQV_SPACEPARITY = 4 };

typedef struct LineParams {
    char portName[ZQV_PORT_NAME_SIZE];  /* NUL-terminated, at most 11 chars  */
    uint16_t baudRate;
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
    uint16_t controlFlags;  /* DTR/RTS control bits; load passes 0x0201      */
} LineParams;

/* ---- Lifecycle argument records ----------------------------------------- */
typedef struct LoadParams {
    char portName[ZQV_PORT_NAME_SIZE];
    uint32_t lineFlag;   /* 0: load without line and host registration       */
    uint32_t hostWord;   /* not read by the driver                           */
    uint16_t baudRate;
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
} LoadParams;

typedef struct ChangeParams {
    char portName[ZQV_PORT_NAME_SIZE];
    uint32_t timeout;    /* new commTimeout; 0 and 0xFFFFFFFF keep it        */
    uint16_t baudRate;   /* 0 keeps the current settings                     */
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
} ChangeParams;

typedef struct WarmStartParams {
    uint32_t station;    /* 0..999                                           */
} WarmStartParams;

/* ---- Gate records ------------------------------------------------------- */
typedef struct TagDescriptor {
    const char* address;  /* NUL-terminated gate address; read only          */
    uint32_t hostWord1;
    int32_t dataType;     /* host data type; read only                       */
    uint32_t hostWord2;
    int32_t station;      /* written by the parser                           */
    int32_t varKind;      /* written by the parser                           */
    int32_t varIndex;     /* written by the parser                           */
    uint32_t auxCode;     /* always 255                                      */
    int32_t valueBits;    /* 16 or 32                                        */
} TagDescriptor;

#if ZQV_HOST_LAYOUT_
ZQV_STATIC_ASSERT_(sizeof(TagDescriptor) == 36, "TagDescriptor is nine 32-bit fields");
#endif

typedef struct TagIoDescriptor {
    const char* address;
    uint32_t hostWord1;
    int32_t station;      /* low 16 bits: station number                     */
    int32_t varKind;      /* low 16 bits: variable kind                      */
    int32_t varIndex;
    uint32_t auxCode;
    int32_t valueBits;
    int32_t dataType;
    uint32_t hostWord2;
    uint32_t hostWord3;
    void* value;          /* host value area: float, int16 in bytes 2..3, or text */
    uint32_t hostTail;    /* host's own; the driver never touches it         */
} TagIoDescriptor;

#if ZQV_HOST_LAYOUT_
ZQV_STATIC_ASSERT_(sizeof(TagIoDescriptor) == 48, "TagIoDescriptor is twelve 32-bit fields");
ZQV_STATIC_ASSERT_(offsetof(TagIoDescriptor, value) == 40, "TagIoDescriptor.value is the eleventh field");
#endif

/* ---- The value area ------------------------------------------------------
 * The four bytes behind TagIoDescriptor.value for real and integer gates
 * (text gates hold a NUL-terminated text instead): a 32-bit float in bytes
 * 0 to 3, or a 16-bit integer in bytes 2 and 3 whose other half is left as
 * it is. A raw value (the host's 4-byte value record that Qel5Cook takes)
 * is those four bytes taken as one 32-bit integer, so its integer is the
 * upper 16-bit half. All in the machine's byte order, little-endian
 * on every platform the host runs on. The accessors copy bytes, so the area
 * needs no alignment. */
enum { ZQV_VALUE_SIZE = 4, ZQV_VALUE_WORD_OFFSET = 2 };

static inline float ZqvValueReal(const void* value) {
    float real;
    memcpy(&real, value, sizeof real);
    return real;
}

static inline void ZqvSetValueReal(void* value, float real) { memcpy(value, &real, sizeof real); }

static inline uint16_t ZqvValueWord(const void* value) {
    uint16_t word;
    memcpy(&word, ZQV_CONST_BYTES_(value) + ZQV_VALUE_WORD_OFFSET, sizeof word);
    return word;
}

static inline void ZqvSetValueWord(void* value, uint16_t word) {
    memcpy(ZQV_BYTES_(value) + ZQV_VALUE_WORD_OFFSET, &word, sizeof word);
}

static inline int32_t ZqvValueRaw(const void* value) {
    int32_t raw;
    memcpy(&raw, value, sizeof raw);
    return raw;
}

static inline int32_t ZqvRawFromReal(float real) {
    unsigned char value[ZQV_VALUE_SIZE] = {0, 0, 0, 0};
    ZqvSetValueReal(value, real);
    return ZqvValueRaw(value);
}

static inline int32_t ZqvRawFromWord(uint16_t word) {
    unsigned char value[ZQV_VALUE_SIZE] = {0, 0, 0, 0};
    ZqvSetValueWord(value, word);
    return ZqvValueRaw(value);
}

static inline float ZqvRawReal(int32_t raw) { return ZqvValueReal(&raw); }

static inline uint16_t ZqvRawWord(int32_t raw) { return ZqvValueWord(&raw); }

/* Request 4: the block-parse record starts with the block's address. */
typedef struct BlockParseParams {
    const char* address;
} BlockParseParams;

/* ---- The entry point ---------------------------------------------------- */
int32_t ZQV_CALL ZqvMain(ZqvRequest* request);
typedef int32_t(ZQV_CALL* ZqvMainFn)(ZqvRequest* request);

#ifdef __cplusplus
}
#endif

#undef ZQV_STATIC_ASSERT_
#undef ZQV_BYTES_
#undef ZQV_CONST_BYTES_
#undef ZQV_HOST_LAYOUT_

#endif /* ZQVOMC_ZQVOMC_H */
