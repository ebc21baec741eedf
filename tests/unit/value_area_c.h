// The value-area accessors of zqvomc.h as a C translation unit compiles them
// (value_area_c.c), so that a test can hold them against the C++ ones.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

float ZqvTestCValueReal(const void* value);
void ZqvTestCSetValueReal(void* value, float real);
uint16_t ZqvTestCValueWord(const void* value);
void ZqvTestCSetValueWord(void* value, uint16_t word);
int32_t ZqvTestCValueRaw(const void* value);
int32_t ZqvTestCRawFromReal(float real);
int32_t ZqvTestCRawFromWord(uint16_t word);
float ZqvTestCRawReal(int32_t raw);
uint16_t ZqvTestCRawWord(int32_t raw);

#ifdef __cplusplus
}
#endif
