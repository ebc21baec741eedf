// A line's port as the config names it: the name the driver opens, and
// whether the name still leads to the device the driver holds.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "serve/port_watch.h"

namespace {

namespace fs = std::filesystem;
using zqvomc::serve::PortWatch;

// A pseudo-terminal pair held open for the test.
struct Pty {
    Pty() { EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0); }
    ~Pty() {
        close(slave);
        close(master);
    }
    int master = -1;
    int slave = -1;
    char name[64] = {};
};

TEST(PortWatch, ShortNamesAsTheyAreAndPathsByWhatTheyLeadTo) {
    Pty a, b;
    const std::string shortName = std::string(a.name).substr(5);  // pts/N
    PortWatch plain(shortName);
    EXPECT_EQ(plain.DriverName(), shortName);
    plain.Opened();
    EXPECT_TRUE(plain.Unchanged()) << "a name under /dev/ that leads where it led";

    const fs::path link = fs::temp_directory_path() / ("zqv-port-watch-by-id-" + std::to_string(getpid()));
    fs::remove(link);
    fs::create_symlink(a.name, link);
    PortWatch stable(link.string());
    EXPECT_EQ(stable.DriverName(), shortName);
    stable.Opened();
    EXPECT_TRUE(stable.Unchanged());
    // Replugged: the same name leads to another device.
    fs::remove(link);
    fs::create_symlink(b.name, link);
    EXPECT_FALSE(stable.Unchanged());
    EXPECT_EQ(stable.DriverName(), std::string(b.name).substr(5));
    stable.Opened();
    EXPECT_TRUE(stable.Unchanged());
    // Pulled out: the name leads nowhere.
    fs::remove(link);
    EXPECT_FALSE(stable.Unchanged());
    EXPECT_FALSE(stable.DriverName().has_value());
    EXPECT_NE(stable.Why().find("is not there"), std::string::npos);

    // A path that leads to a device whose own name is too long for the driver.
    const fs::path deep = fs::temp_directory_path() / ("zqv-port-watch-file-" + std::to_string(getpid()));
    { std::FILE* f = std::fopen(deep.c_str(), "w"); if (f != nullptr) std::fclose(f); }
    PortWatch tooLong(deep.string());
    EXPECT_FALSE(tooLong.DriverName().has_value());
    EXPECT_NE(tooLong.Why().find("longer than the driver's 11 characters"), std::string::npos) << tooLong.Why();
    fs::remove(deep);
}

}  // namespace
