// The stop word: once set, every request but load and identify unregisters
// the instance and ends the station session instead of running its handler.
#pragma once

#include "core/context.h"

namespace zqv {

void StopInstance(DriverContext* context);

}  // namespace zqv
