// Tests of CopyFolder: the fixed folder when it is this user's own, a
// private one when it was made beforehand in any unsafe form, and the
// removal of the private one.
#include "util/CopyFolder.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/util/UtilTestSupport.h"

using utiltest::TempFolder;

namespace {

// One state of the fixed path before the choice. make builds it from the fixed path and the
// temporary folder around it; why names the case in a failure and also picks out the one case
// whose created mode is checked.
struct SquatCase {
    const char *why;
    std::function<void(const std::string &fixed, const std::string &root)> make;
    const char *reason; // after "<fixed> "; null: the fixed folder is used
};

// True only for a real directory of the effective user with permission bits of exactly 0700. lstat
// does not follow links, so a link to a private folder fails, as does a missing path.
bool isPrivateFolder(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 0777) == 0700;
}

} // namespace

// Each case gets its own temporary folder, so nothing left by one case decides the next.
// CopyFolder_path and CopyFolder_isPrivate take no argument and answer for the latest choice.
TEST(CopyFolder, FixedFolderIsUsedUnlessSomeoneMadeItUnsafe)
{
    const SquatCase kCases[] = {
        {"missing: made with mode 0700", [](const std::string &, const std::string &) {}, nullptr},
        {"this user's own, 0700",
         [](const std::string &fixed, const std::string &) { mkdir(fixed.c_str(), 0700); }, nullptr},
        {"this user's own, 0755 (readable, not writable)",
         [](const std::string &fixed, const std::string &) {
             mkdir(fixed.c_str(), 0700);
             chmod(fixed.c_str(), 0755);
         },
         nullptr},
        {"writable by all",
         [](const std::string &fixed, const std::string &) {
             // The umask can take bits away from mkdir's mode but not from chmod's: with umask
             // 022, mkdir with 0777 would give 0755, which is accepted.
             mkdir(fixed.c_str(), 0700);
             chmod(fixed.c_str(), 0777);
         },
         "is writable by group or others"},
        {"a link to a folder",
         [](const std::string &fixed, const std::string &root) {
             // The target is this user's own with mode 0700, so the link itself is the only ground
             // for refusal.
             mkdir((root + "/target").c_str(), 0700);
             symlink((root + "/target").c_str(), fixed.c_str());
         },
         "is a symbolic link"},
        {"a plain file",
         [](const std::string &fixed, const std::string &) { utiltest::writeFileText(fixed, "x", 0600); },
         "is not a directory"},
    };
    for (const SquatCase &c : kCases) {
        SCOPED_TRACE(c.why);
        TempFolder root;
        std::string fixed = root.file("KTTolvarine");
        c.make(fixed, root.path());
        // The preset text shows that an accepted folder gets an empty reason written, not a buffer
        // left alone.
        char reason[256] = "unset";
        const char *chosen = CopyFolder_chooseFrom(fixed.c_str(), nullptr, reason, sizeof reason);
        ASSERT_NE(nullptr, chosen);
        EXPECT_STREQ(chosen, CopyFolder_path());
        if (c.reason == nullptr) {
            EXPECT_EQ(fixed, chosen);
            EXPECT_STREQ("", reason);
            EXPECT_FALSE(CopyFolder_isPrivate());
            if (strcmp(c.why, "missing: made with mode 0700") == 0) {
                EXPECT_TRUE(isPrivateFolder(fixed));
            }
            CopyFolder_remove(); // the fixed folder stays
            struct stat info;
            EXPECT_EQ(0, lstat(fixed.c_str(), &info));
            continue;
        }
        EXPECT_EQ(fixed + " " + c.reason, std::string(reason));
        EXPECT_TRUE(CopyFolder_isPrivate());
        // For user 1000 the prefix ends in "KTTolvarine-1000-", and exactly six more characters
        // must follow.
        std::string prefix = fixed + "-" + std::to_string(geteuid()) + "-";
        EXPECT_EQ(0, strncmp(chosen, prefix.c_str(), prefix.size())) << chosen;
        EXPECT_EQ(prefix.size() + 6, strlen(chosen)) << chosen;
        EXPECT_TRUE(isPrivateFolder(chosen)) << chosen;
        CopyFolder_remove();
        EXPECT_NE(0, access(chosen, F_OK)) << "removed at shutdown";
    }
}

TEST(CopyFolder, RuntimeFolderComesBeforeATemporaryOne)
{
    TempFolder root;
    std::string fixed = root.file("KTTolvarine");
    ASSERT_EQ(0, mkdir(fixed.c_str(), 0700));
    ASSERT_EQ(0, chmod(fixed.c_str(), 0777));
    std::string runtime = root.file("run");
    ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
    char reason[256];

    const char *chosen = CopyFolder_chooseFrom(fixed.c_str(), runtime.c_str(), reason, sizeof reason);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(runtime + "/KTTolvarine", std::string(chosen));
    EXPECT_TRUE(isPrivateFolder(chosen));

    // Copies go at shutdown; anything else the user put there keeps the folder.
    ASSERT_TRUE(utiltest::writeFileText(runtime + "/KTTolvarine/KTSampleAdapter-A_SID.so", "x", 0600));
    // The INI is not a copy, so it stays and so does the folder around it. After the unlink, the
    // second CopyFolder_remove must still know the folder and delete it.
    ASSERT_TRUE(utiltest::writeFileText(runtime + "/KTTolvarine/KTTolvarine.ini", "[KTTolvarine]\n", 0600));
    CopyFolder_remove();
    EXPECT_NE(0, access((runtime + "/KTTolvarine/KTSampleAdapter-A_SID.so").c_str(), F_OK));
    EXPECT_EQ(0, access((runtime + "/KTTolvarine/KTTolvarine.ini").c_str(), F_OK));
    unlink((runtime + "/KTTolvarine/KTTolvarine.ini").c_str());
    CopyFolder_remove();
    EXPECT_NE(0, access((runtime + "/KTTolvarine").c_str(), F_OK));

    // A runtime folder left open to others is not used; neither is a
    // relative XDG_RUNTIME_DIR.
    ASSERT_EQ(0, mkdir((runtime + "/KTTolvarine").c_str(), 0700));
    // Mode 0750 gives the group no write access, yet the folder is refused: the runtime folder is
    // held to a stricter rule than the fixed one, which may be 0755.
    ASSERT_EQ(0, chmod((runtime + "/KTTolvarine").c_str(), 0750));
    for (const char *runtimeFolder : {runtime.c_str(), "relative/run"}) {
        SCOPED_TRACE(runtimeFolder);
        chosen = CopyFolder_chooseFrom(fixed.c_str(), runtimeFolder, reason, sizeof reason);
        ASSERT_NE(nullptr, chosen);
        // The extra character compares the dash too, which tells the private name from the fixed
        // folder itself.
        EXPECT_EQ(0, strncmp(chosen, (fixed + "-").c_str(), fixed.size() + 1)) << chosen;
        CopyFolder_remove();
    }
}
