// An open serial port, as the layers above the operating-system seam hold it.
// Each platform implementation defines the record; everything else only
// holds the pointer (null while no port is open).
#pragma once

namespace zqv {

struct SerialPort;
using PortHandle = SerialPort*;

}  // namespace zqv
