// The file logger out of memory: a line longer than its stack buffer, whose
// heap block cannot be had, is written cut to the buffer rather than lost.
// A program of its own: the logger is configured once per process.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "AllocSweep.h"
#include "util/KTLog.h"
#include "util/Tool.h"

// The lines of the one dated log file in folder.
static std::vector<std::string> readLogLines(const std::string &folder)
{
    std::vector<std::string> lines;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return lines;
    std::string name;
    while (struct dirent *entry = readdir(dir)) {
        if (std::string(entry->d_name).rfind("sweep_", 0) == 0)
            name = entry->d_name;
    }
    closedir(dir);
    std::ifstream log(folder + "/" + name);
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

TEST(AllocationFailure, LongLogLineOutOfMemoryIsCutToItsStackBuffer)
{
    std::string folder = makeSweepDir("log");
    ASSERT_FALSE(folder.empty());
    std::string profile = folder + "/profile.ini";
    std::ofstream(profile) << "[Log]\nLog File=" << folder << "/sweep.log\nLog Level=5\n";
    ASSERT_EQ(0, ktlog_init("Log", profile.c_str()));

    std::string message(6000, 'x');
    setNewMemFailAt(1);
    ktlog(KTLOG_LEVEL_DEBUG, 0, "%s", message.c_str());
    setNewMemFailAt(0);
    ktlog(KTLOG_LEVEL_DEBUG, 0, "%s", message.c_str());

    std::vector<std::string> lines = readLogLines(folder);
    ASSERT_EQ(3u, lines.size()); // "Log Enable ...", the cut line, the whole line
    EXPECT_EQ(4095u, lines[1].size()) << "the cut line fills the 4096-byte buffer with its line feed";
    EXPECT_EQ('x', lines[1].back());
    EXPECT_NE(std::string::npos, lines[2].find(message));
    removeTree(folder);
}
