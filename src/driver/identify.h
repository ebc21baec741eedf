// The driver's identification: name, banner and default line settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zqvomc/zqvomc.h"

namespace zqv {

constexpr unsigned kDriverVersion = 70;  // 7.00 in tenths
extern const char kDriverName[];         // "OMC 2650 "
const char* DriverBanner();              // code page 437: a line feed, six framed lines
std::size_t DriverBannerLength();

// Request handler (request code 14): fills the host's driver record.
int32_t Identify(ZqvRequest* request);

}  // namespace zqv
