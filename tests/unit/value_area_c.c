/* The interface header compiled as strict C: the accessors called from C. */
#include "value_area_c.h"

#include "zqvomc/zqvomc.h"

/* Each wrapper calls the zqvomc.h accessor it is named after, built here by the C compiler.
   value_area_test.cpp then holds these results against the same accessors built as C++, byte for
   byte. */
float ZqvTestCValueReal(const void* value) { return ZqvValueReal(value); }
void ZqvTestCSetValueReal(void* value, float real) { ZqvSetValueReal(value, real); }
uint16_t ZqvTestCValueWord(const void* value) { return ZqvValueWord(value); }
void ZqvTestCSetValueWord(void* value, uint16_t word) { ZqvSetValueWord(value, word); }
int32_t ZqvTestCValueRaw(const void* value) { return ZqvValueRaw(value); }
int32_t ZqvTestCRawFromReal(float real) { return ZqvRawFromReal(real); }
int32_t ZqvTestCRawFromWord(uint16_t word) { return ZqvRawFromWord(word); }
float ZqvTestCRawReal(int32_t raw) { return ZqvRawReal(raw); }
uint16_t ZqvTestCRawWord(int32_t raw) { return ZqvRawWord(raw); }
