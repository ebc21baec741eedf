// The zone a station's clock keeps, in the one syntax that the command line
// (--station-tz) and the gateway's config (timezone) both take:
//
//   UTC, GMT or Z                     Greenwich, all year
//   UTC+01:00, UTC+1, UTC-05:30       a fixed offset; + is east of Greenwich
//   <+01>-1, <+0100>-01:00, <-05>5    the same offsets in the C library's TZ
//                                     form, whose number counts west of
//                                     Greenwich (the name in <> must say the
//                                     same offset as the number after it)
//   Europe/Berlin                     a name of the zone database, with its
//                                     clock changes (not on Windows)
//
// Stations usually keep one offset all year: a fixed offset then dates
// every record once, also across the local zone's clock changes.
#pragma once

#include <stdexcept>
#include <string>

namespace zqvomc {

class ZoneError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The TZ text for `zone` (the same text for every spelling of one fixed
// offset); throws ZoneError with the reason for anything else.
std::string StationZone(const std::string& zone);

}  // namespace zqvomc
