// SPDX-License-Identifier: MIT
// The report file writer: a target that cannot be written is found at prepare(), a report that
// cannot be completed leaves the old one and no temporary file behind, a symlink is replaced, a
// report is on the disk before it takes its name.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "reports/report_file.h"

namespace {

// Each file fsync(2) was called on in this process: the name it had then and the bytes it held.
struct Synced {
    std::string path;
    off_t size;
};
std::vector<Synced> synced;

} // namespace

// Every call of the writer's comes here first (the writer is linked into this program), then to the C library.
extern "C" int fsync(int fd)
{
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    char path[PATH_MAX];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    struct stat status {};
    fstat(fd, &status);
    synced.push_back({length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "", status.st_size});
    return next(fd);
}

namespace {

using vusbprobe::ReportFile;
namespace fs = std::filesystem;

// A fresh directory per test, with the names of what is in it.
struct Directory {
    Directory()
    {
        std::string name = (fs::temp_directory_path() / "report-file-XXXXXX").string();
        path = mkdtemp(name.data());
    }
    ~Directory() { fs::remove_all(path); }
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path))
            names.insert(entry.path().filename().string());
        return names;
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::trunc) << content;
}

// A directory whose report.xml holds "old", and a report prepared to replace it.
struct OldReport {
    OldReport()
    {
        writeFile(target, "old");
        report = ReportFile::prepare(target, why);
    }
    Directory directory;
    std::string target = directory.file("report.xml");
    std::string why;
    std::optional<ReportFile> report;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ReportFile, ReplacesTheOldReportOnlyWhenComplete)
{
    OldReport old;
    auto& [directory, target, why, report] = old;
    ASSERT_TRUE(report) << why;
    // Prepared but not written: a reader still finds the old report whole.
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(directory.entries().size(), 2u);
    ASSERT_TRUE(report->commit("new report\n", why)) << why;
    EXPECT_EQ(readFile(target), "new report\n");
    EXPECT_EQ(directory.entries(), std::set<std::string>{"report.xml"});

    // The mode of any new file, not the private one of a temporary file.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
}

// A crash or a power loss right after the rename leaves the whole new report or the old one, never
// an empty file: the report reaches the disk under its temporary name, then the rename with the directory.
TEST(ReportFile, TheReportIsOnTheDiskBeforeItTakesTheName)
{
    OldReport old;
    auto& [directory, target, why, report] = old;
    ASSERT_TRUE(report) << why;
    synced.clear();
    const std::string content = "new report\n";
    ASSERT_TRUE(report->commit(content, why)) << why;
    const fs::path where = fs::canonical(directory.path);
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(fs::path(synced[0].path).parent_path(), where);
    EXPECT_NE(fs::path(synced[0].path).filename(), "report.xml");
    EXPECT_EQ(synced[0].size, static_cast<off_t>(content.size()));
    EXPECT_EQ(synced[1].path, where.string());
}

TEST(ReportFile, AReportNeverCommittedLeavesNothing)
{
    const Directory directory;
    const std::string target = directory.file("report.xml");
    writeFile(target, "old");
    std::string why;
    {
        std::optional<ReportFile> report = ReportFile::prepare(target, why);
        ASSERT_TRUE(report) << why;
        // Moved like the program moves it into an optional of its own.
        std::optional<ReportFile> moved = std::move(report);
    }
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(directory.entries(), std::set<std::string>{"report.xml"});
}

TEST(ReportFile, ASymlinkIsReplacedNotFollowed)
{
    const Directory directory;
    const std::string victim = directory.file("elsewhere");
    const std::string target = directory.file("report.xml");
    writeFile(victim, "not a report");
    fs::create_symlink(victim, target);
    std::string why;
    std::optional<ReportFile> report = ReportFile::prepare(target, why);
    ASSERT_TRUE(report) << why;
    ASSERT_TRUE(report->commit("report", why)) << why;
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readFile(target), "report");
    EXPECT_EQ(readFile(victim), "not a report");
}

TEST(ReportFile, ATargetThatCannotBeWrittenIsRefusedAtPrepare)
{
    const Directory directory;
    writeFile(directory.file("plain"), "");
    fs::create_directory(directory.file("locked"));
    fs::permissions(directory.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const struct {
        std::string target;
        const char* why;
        bool asRoot;  // whether root sees the same, as it may write anywhere
    } cases[] = {
        {directory.file("missing/report.xml"), "No such file or directory", true},
        {directory.file("plain/report.xml"), "Not a directory", true},
        {directory.file("locked/report.xml"), "Permission denied", false},
        {directory.file("locked") + "/", "Is a directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (geteuid() == 0 && !c.asRoot)
            continue;
        std::string why;
        EXPECT_FALSE(ReportFile::prepare(c.target, why));
        EXPECT_EQ(why, c.why);
    }
    EXPECT_TRUE(fs::is_empty(directory.file("locked")));
}

// Restores the file size limit and SIGXFSZ's handling however the test ends.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    rlimit saved{};
    void (*previous)(int) = nullptr;
};

TEST(ReportFile, AFailedWriteKeepsTheOldReportAndSaysWhy)
{
    OldReport old;
    auto& [directory, target, why, report] = old;
    ASSERT_TRUE(report) << why;
    bool committed = true;
    {
        // The disk fills up after 4 bytes of the report.
        const FileSizeLimit limit(4);
        committed = report->commit(std::string(4096, 'x'), why);
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(why, "File too large");
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(directory.entries(), std::set<std::string>{"report.xml"});
}

TEST(ReportFile, ADirectoryInTheWayFailsTheCommit)
{
    const Directory directory;
    const std::string target = directory.file("report.xml");
    std::string why;
    std::optional<ReportFile> report = ReportFile::prepare(target, why);
    ASSERT_TRUE(report) << why;
    // Made after prepare(), as another program could.
    fs::create_directory(target);
    writeFile(directory.file("report.xml/inside"), "");
    EXPECT_FALSE(report->commit("report", why));
    EXPECT_EQ(why, "Is a directory");
    EXPECT_EQ(directory.entries(), std::set<std::string>{"report.xml"});
}

} // namespace
