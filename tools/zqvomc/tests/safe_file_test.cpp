// The tool's safe file writing: what it refuses, what it follows, and that a
// write that fails leaves the old file as it was and no temporary file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "errors.h"
#include "safe_file.h"

namespace {

namespace fs = std::filesystem;

class SafeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zqvomc-safe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::size_t Entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    std::string dir_;
};

int CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const zqvomc::ExitError& e) {
        return e.code();
    }
    return 0;
}

TEST_F(SafeFileTest, RefusesEverythingButARegularFileAndFollowsLinks) {
    fs::create_directory(Path("folder"));
    for (const std::string& path : {std::string("/dev/null"), std::string("/dev/full"), Path("folder"),
                                    Path("missing/file")}) {
        EXPECT_EQ(CodeOf([&] { zqvomc::WriteFileSafely(path, "x", "test file"); }), zqvomc::kExitUsage) << path;
    }
    // A link (to a link) to a file that is not there yet: the file is made, the links stay.
    fs::create_directory(Path("real"));
    fs::create_symlink(Path("real/data"), Path("inner"));
    fs::create_symlink("inner", Path("outer"));
    zqvomc::WriteFileSafely(Path("outer"), "one\n", "test file");
    EXPECT_TRUE(fs::is_symlink(Path("outer")));
    EXPECT_EQ(Read(Path("real/data")), "one\n");
    fs::permissions(Path("real/data"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    zqvomc::WriteFileSafely(Path("outer"), "two\n", "test file");
    EXPECT_EQ(Read(Path("real/data")), "two\n");
    EXPECT_EQ(fs::status(Path("real/data")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A link to a device is no way round.
    fs::create_symlink("/dev/zero", Path("zero"));
    EXPECT_EQ(CodeOf([&] { zqvomc::WriteFileSafely(Path("zero"), "x", "test file"); }), zqvomc::kExitUsage);
}

TEST_F(SafeFileTest, AWriteThatFailsKeepsTheOldFileAndLeavesNoTemporaryFile) {
    const std::string path = Path("data.csv");
    zqvomc::WriteFileSafely(path, "old\n", "test file");
    // A full disk, as the file size limit shows it: in a child, whose limit
    // does not reach the tests.
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int code = CodeOf([&] { zqvomc::WriteFileSafely(path, std::string(5000, 'x'), "test file"); });
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), zqvomc::kExitFailed);
    EXPECT_EQ(Read(path), "old\n");
    EXPECT_EQ(Entries(), 1u);

    // Destroyed without a commit (an exception on the way): nothing changes.
    {
        zqvomc::SafeFile file(path, "test file");
        file.Write("new\n");
        EXPECT_EQ(Entries(), 2u);
    }
    EXPECT_EQ(Read(path), "old\n");
    EXPECT_EQ(Entries(), 1u);
}

TEST_F(SafeFileTest, ReadsOnlyBoundedRegularFiles) {
    std::ofstream(Path("small")) << "abc";
    EXPECT_EQ(zqvomc::ReadBoundedFile(Path("small"), 3, "input"), "abc");
    EXPECT_EQ(CodeOf([&] { zqvomc::ReadBoundedFile(Path("small"), 2, "input"); }), zqvomc::kExitUsage);
    EXPECT_EQ(CodeOf([&] { zqvomc::ReadBoundedFile("/dev/zero", 1 << 20, "input"); }), zqvomc::kExitUsage);
    EXPECT_EQ(CodeOf([&] { zqvomc::ReadBoundedFile(dir_, 1 << 20, "input"); }), zqvomc::kExitUsage);
    EXPECT_EQ(CodeOf([&] { zqvomc::ReadBoundedFile(Path("none"), 1 << 20, "input"); }), zqvomc::kExitUsage);
}

}  // namespace
