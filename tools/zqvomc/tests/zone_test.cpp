// The one zone syntax of --station-tz and the gateway's timezone: every
// spelling of one fixed offset gives the same TZ text, with one meaning of
// the sign; anything else is refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zone.h"

namespace {

using zqvomc::StationZone;
using zqvomc::ZoneError;

// Each case pairs an accepted spelling with the TZ text StationZone must give. A zero offset in
// any spelling becomes "UTC0". An east offset comes out with the opposite sign in its number:
// "utc+1" gives "<+0100>-01:00".
TEST(StationZone, EverySpellingOfAnOffsetMeansTheSame) {
    struct Case {
        const char* zone;
        const char* tz;
    };
    for (const Case c : {Case{"UTC", "UTC0"}, Case{"z", "UTC0"}, Case{"UTC+00:00", "UTC0"}, Case{"<+00>0", "UTC0"},
                         Case{"UTC+01:00", "<+0100>-01:00"}, Case{"utc+1", "<+0100>-01:00"},
                         Case{"GMT+01", "<+0100>-01:00"}, Case{"<+01>-1", "<+0100>-01:00"},
                         Case{"<+0100>-01:00", "<+0100>-01:00"}, Case{"UTC-05:30", "<-0530>+05:30"},
                         Case{"<-05>5", "<-0500>+05:00"}, Case{"<-0530>+5:30", "<-0530>+05:30"}}) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(StationZone(c.zone), c.tz);
    }
    // Runs only where the system zone database has that file, so a host without it skips the case
    // instead of failing.
    if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) EXPECT_EQ(StationZone("Europe/Berlin"), "Europe/Berlin");
}

// Each refusal must throw ZoneError, and its message must contain the phrase. A zone that is
// accepted instead is reported as "taken".
TEST(StationZone, RefusalsSayWhy) {
    struct Case {
        std::string zone;
        const char* why;
    };
    // "<+01>1" is refused because an unsigned 1 in the TZ form means one hour west, which
    // contradicts the name. "UTC+01:5" is refused because a minute part needs two digits.
    for (const Case& c : {Case{"", "no zone given"}, Case{"<+01>1", "the name says UTC+01:00 but the number after it means UTC-01:00"},
                          Case{"UTC+15", "0..14 hours"}, Case{"UTC+01:5", "0..14 hours"},
                          Case{"<+01>-1<+02>,M3.5.0,M10.5.0", "only a fixed offset"}, Case{"<+01", "not a zone"},
                          Case{"Europe/Berln", "unknown time zone"}, Case{"../../etc/passwd", "unknown time zone"},
                          Case{std::string(100, 'A'), "too long"}}) {
        SCOPED_TRACE(c.zone);
        try {
            StationZone(c.zone);
            ADD_FAILURE() << "taken";
        } catch (const ZoneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

}  // namespace
