#include "src/tune/change_record.h"

#include "src/common/logger.h"
#include "src/common/procfs_util.h"
#include "src/common/unique_fd.h"
#include "tests/common/temp_dir.h"
#include "tests/sim/machine_current.h"
#include "tests/tune/cgroup/cgroup_fixture.h"
#include "tests/tune/small_disk.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace
{

void Put(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

std::string Get(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Line(RecordedChange::Kind kind, const std::string& path, const std::string& written, int tid = 0)
{
    RecordedChange change;
    change.kind = kind;
    change.path = path;
    change.original = "orig\\inal";
    change.written = written;
    change.task = {tid, 77};
    return FormatRecordedChange(change);
}

// The lines of the common log channel, as "LEVEL text", while it lives.
class CommonLogLines
{
public:
    CommonLogLines() : saved(LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON))
    {
        auto keep = [this](LogLevel level, const std::string& text) {
            lines.push_back(std::string(level == LOG_LEVEL_WARN ? "WARN " : "INFO ") + text);
        };
        LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_COMMON, keep, keep);
    }
    ~CommonLogLines() { LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_COMMON, saved.logFunc, saved.snapFunc); }

    std::vector<std::string> lines;

private:
    Log saved;
};

std::set<std::string> Entries(const std::string& dir)
{
    std::set<std::string> names;
    DIR* listing = opendir(dir.c_str());
    while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
            names.insert(entry->d_name);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return names;
}

size_t LineCount(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The set of the one CPU `cpu`.
cpu_set_t OnlyCpu(int cpu)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    return cpus;
}

// The write system calls this process has made so far; none when the kernel does not count them. Read with the
// plain calls: the sanitizers' first checks of a virtual call (a stream's) write to a pipe of theirs.
std::optional<uint64_t> WriteCalls()
{
    const UniqueFd io(open("/proc/self/io", O_RDONLY | O_CLOEXEC));
    std::string text;
    const std::string name = "syscw: ";
    const size_t at = io.Get() >= 0 && ReadUpTo(io.Get(), 4096, text) ? text.find(name) : std::string::npos;
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtoull(text.c_str() + at + name.size(), nullptr, 10);
}

std::vector<std::string> PathsOf(const std::vector<RecordedChange>& changes)
{
    std::vector<std::string> paths;
    for (const RecordedChange& change : changes) {
        paths.push_back(change.path);
    }
    return paths;
}

} // namespace

TEST(ChangeRecordFile, LastLineOfAKeyWinsDropsEndItAndDamagedLinesAreCounted)
{
    const std::string text = "o\t4100\t99\n" + Line(RecordedChange::FILE, "/a\\b", "1") +
                             Line(RecordedChange::THREAD, "", "0-3", 4242) + "garbage\n" + "f\tnone\t0\t0\t/x\t1\t2\n" +
                             Line(RecordedChange::DIRECTORY, "/cg/qx_node0", "") + "o\t0\t5\n" +
                             Line(RecordedChange::FILE, "/a\\b", "2") + "-\td\t/cg/qx_node0\n" + "-\tf\tbad\\\n" +
                             "t\t-1\t0\t1\n" + "\n" + Line(RecordedChange::DIRECTORY, "/cg/qx_node1", "").substr(0, 6);
    const ParsedRecord parsed = ParseRecord(text);
    EXPECT_EQ(parsed.owner.tid, 4100);
    EXPECT_EQ(parsed.owner.startTime, 99U);
    EXPECT_EQ(parsed.skippedLines, 6U) << "the cut last line is no damage: its change was never made";
    const std::vector<RecordedChange>& changes = parsed.changes;
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_EQ(changes[0].kind, RecordedChange::FILE);
    EXPECT_EQ(changes[0].path, "/a\\b");
    EXPECT_EQ(changes[0].original, "orig\\inal");
    EXPECT_EQ(changes[0].written, "2");
    EXPECT_EQ(changes[1].kind, RecordedChange::THREAD);
    EXPECT_EQ(changes[1].task.tid, 4242);
    EXPECT_EQ(changes[1].task.startTime, 77U);
    EXPECT_EQ(changes[1].written, "0-3");
}

// A line holding a control byte in any field, as written or once unescaped, is skipped: no value the daemon
// records holds one, and a NUL ends a path early where the kernel reads it. A file line has seven fields, or
// eight with its directory's identity.
TEST(ChangeRecordFile, LinesWithAControlByteOrAMalformedDirectoryAreSkipped)
{
    const std::string nul(1, '\0');
    const std::string path = "/proc/sys/kernel/numa_balancing";
    const std::string file = "f\ttext\t0\t0\t" + path + "\t1\t0";
    struct Case {
        const char* what;
        std::string line;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"a file line", file + "\n", true},
        {"a byte beyond ASCII", "f\ttext\t0\t0\t/sys/fs/cgroup/cpuset/caf\xc3\xa9/cpuset.cpus\t1\t0\n", true},
        {"a directory line", "d\t/sys/fs/cgroup/cpuset/qx_node0\n", true},
        {"a NUL in a path", "f\ttext\t0\t0\t" + path + nul + "/x\t1\t0\n", false},
        {"a NUL in an original", "f\ttext\t0\t0\t" + path + "\t1" + nul + "\t0\n", false},
        {"a control byte in a written value", file + "\x01\n", false},
        {"DEL", "f\ttext\t0\t0\t" + path + "\x7f\t1\t0\n", false},
        {"a carriage return", file + "\r\n", false},
        {"an escaped line end in a path", "f\ttext\t0\t0\t/a\\nb\t1\t0\n", false},
        {"an escaped tab in an original", "f\ttext\t0\t0\t" + path + "\t1\\t\t0\n", false},
        {"a NUL in a thread's CPUs", "t\t4242\t77\t0-3" + nul + "\n", false},
        {"a NUL in a directory", "d\t/sys/fs/cgroup/cpuset/qx_node0" + nul + "\n", false},
        {"a directory's identity", file + "\t64768:1234\n", true},
        {"no inode", file + "\t64768\n", false},
        {"an empty inode", file + "\t64768:\n", false},
        {"an empty device", file + "\t:1234\n", false},
        {"three numbers", file + "\t1:2:3\n", false},
        {"a sign", file + "\t-1:2\n", false},
        {"an empty identity", file + "\t\n", false},
        {"nine fields", file + "\t1:2\tx\n", false},
    };
    for (const Case& c : cases) {
        const ParsedRecord parsed = ParseRecord(c.line);
        EXPECT_EQ(parsed.changes.size(), c.kept ? 1U : 0U) << c.what;
        EXPECT_EQ(parsed.skippedLines, c.kept ? 0U : 1U) << c.what;
    }
    const ParsedRecord identified = ParseRecord(file + "\t64768:1234\n" + file + "\n");
    ASSERT_EQ(identified.changes.size(), 1U);
    EXPECT_FALSE(identified.changes[0].dir) << "the last line of a key wins: an older record's, of no identity";
    const ParsedRecord older = ParseRecord(file + "\n" + file + "\t64768:1234\n");
    ASSERT_EQ(older.changes.size(), 1U);
    ASSERT_TRUE(older.changes[0].dir);
    EXPECT_EQ(older.changes[0].dir->device, 64768U);
    EXPECT_EQ(older.changes[0].dir->inode, 1234U);
}

// The identity of a file's directory, where given, is recorded with it; a file of another directory under the
// same path starts with the original found in it.
TEST(ChangeRecordFile, AFileKeepsTheIdentityOfItsDirectory)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    ChangeRecord& changes = ChangeRecord::GetInstance();
    ASSERT_TRUE(changes.Open(record));
    FileIdentity first;
    first.device = 5;
    first.inode = 77;
    FileIdentity madeAgain = first;
    madeAgain.inode = 78;
    changes.FileChanging("/sys/x", ValueForm::CPU_LIST, "0-7", "0-1", {}, first);
    changes.FileChanging("/sys/x", ValueForm::CPU_LIST, "0-1", "2-3", {}, first);
    changes.FileChanging("/sys/y", ValueForm::TEXT, "1", "0");
    std::vector<RecordedChange> kept = ParseRecord(Get(record)).changes;
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(FormatRecordedChange(kept[0]), "f\tlist\t0\t0\t/sys/x\t0-7\t2-3\t5:77\n");
    EXPECT_EQ(FormatRecordedChange(kept[1]), "f\ttext\t0\t0\t/sys/y\t1\t0\n");
    EXPECT_NE(Get(record).find("f\ttext\t0\t0\t/sys/y\t1\t0\n"), std::string::npos);

    changes.FileChanging("/sys/x", ValueForm::CPU_LIST, "4-5", "6", {}, madeAgain);
    kept = ParseRecord(Get(record)).changes;
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(FormatRecordedChange(kept[0]), "f\tlist\t0\t0\t/sys/x\t4-5\t6\t5:78\n");
    changes.Close();
}

// A change the record holds already as it stands adds no line and makes no write: a tune period that writes the
// values it wrote before costs the record nothing. Another value, directory, task or form is a change of one
// line, and so is a key recorded again after its drop.
TEST(ChangeRecordFile, AChangeHeldAlreadyAsItStandsAddsNoLine)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    ChangeRecord& changes = ChangeRecord::GetInstance();
    const std::string list = "/sys/fs/cgroup/cpuset/docker/c1/cpuset.cpus";
    const std::string cgroup = "/sys/fs/cgroup/cpuset/qx_node0";
    FileIdentity container;
    container.device = 5;
    container.inode = 77;
    FileIdentity madeAgain = container;
    madeAgain.inode = 78;
    const TaskIdentity thread{42, 1000};
    auto file = [&](const std::string& original, const std::string& written, const TaskIdentity& task = {},
                    const std::optional<FileIdentity>& in = std::nullopt, ValueForm form = ValueForm::CPU_LIST) {
        return [&changes, &list, original, written, task, in, form] {
            return changes.FileChanging(list, form, original, written, task, in);
        };
    };
    struct Case {
        const char* what;
        std::function<bool()> change;
        size_t lines;
    };
    const std::vector<Case> cases = {
        {"the same list", file("0-7", "0,1,", {}, container), 0},
        {"the list written found: the first value found is kept", file("0-1", "0,1,", {}, container), 0},
        {"the same list with its line end", file("0-7\n", "0,1,\n", {}, container), 0},
        {"another list", file("0-7", "2,3,", {}, container), 1},
        {"the same set in another form", file("0-7", "0-1", {}, container), 1},
        {"a directory made again", file("0-7", "0,1,", {}, madeAgain), 1},
        {"no directory", file("0-7", "0,1,"), 1},
        {"a thread's file", file("0-7", "0,1,", thread), 1},
        {"a text", file("0-7", "0,1,", {}, container, ValueForm::TEXT), 1},
        {"the list again after its drop",
         [&] {
             changes.FileRestored(list);
             return file("0-7", "0,1,", {}, container)();
         },
         2},
        {"the same binding", [&] { return changes.ThreadBinding(thread, OnlyCpu(1)); }, 0},
        {"another CPU", [&] { return changes.ThreadBinding(thread, OnlyCpu(2)); }, 1},
        {"another thread of the id",
         [&] {
             return changes.ThreadBinding({42, 1001}, OnlyCpu(1));
         },
         1},
        {"the same directory", [&] { return changes.DirectoryCreating(cgroup); }, 0},
        {"the directory again after its drop",
         [&] {
             changes.DirectoryRemoved(cgroup);
             return changes.DirectoryCreating(cgroup);
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(changes.Open(record));
        ASSERT_TRUE(file("0-7", "0,1,", {}, container)());
        ASSERT_TRUE(changes.ThreadBinding(thread, OnlyCpu(1)));
        ASSERT_TRUE(changes.DirectoryCreating(cgroup));
        const std::string before = Get(record);
        const std::vector<RecordedChange> held = changes.Changes();
        const std::optional<uint64_t> writesBefore = WriteCalls();
        EXPECT_TRUE(c.change());
        const std::optional<uint64_t> writes = WriteCalls();
        const std::string after = Get(record);
        EXPECT_EQ(after.substr(0, before.size()), before);
        EXPECT_EQ(LineCount(after), LineCount(before) + c.lines);
        if (writesBefore && writes) {
            EXPECT_EQ(*writes, *writesBefore + c.lines) << "one write a line";
        }
        const std::vector<RecordedChange> now = changes.Changes();
        EXPECT_TRUE(ParseRecord(after).changes == now) << "the record holds what is in effect";
        if (c.lines == 0) {
            EXPECT_TRUE(now == held);
        }
        changes.Close();
    }
}

TEST(ChangeRecordFile, CpuValuesCompareAsSets)
{
    struct Case {
        ValueForm form;
        std::string current;
        std::string recorded;
        bool same;
    };
    const std::vector<Case> cases = {
        {ValueForm::CPU_MASK, "0f", "f", true},
        {ValueForm::CPU_MASK, "00000000,0000000f\n", "f", true},
        // Each word is 32 CPUs however many digits it has: the daemon writes "1,0", the kernel shows
        // "00000001,00000000" (or "01,00000000" over 40 CPUs).
        {ValueForm::CPU_MASK, "00000001,00000000", "1,0", true},
        {ValueForm::CPU_MASK, "01,00000000\n", "1,0", true},
        {ValueForm::CPU_MASK, "01,00000000", "10", false},
        {ValueForm::CPU_MASK, "100000000", "100000000", false},
        {ValueForm::CPU_MASK, "e", "f", false},
        {ValueForm::CPU_MASK, "xyz", "xyz", false},
        {ValueForm::CPU_LIST, "0-3", "0,1,2,3,", true},
        {ValueForm::CPU_LIST, "0-3", "0-2", false},
        {ValueForm::CPU_LIST, "3-1", "3-1", false},
        {ValueForm::CPU_LIST, "0-99999999", "0-99999999", false},
        {ValueForm::TEXT, "1\n", "1", true},
        {ValueForm::TEXT, "0", "1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameRecordedValue(c.form, c.current, c.recorded), c.same) << c.current << " ~ " << c.recorded;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : {0, 1, 2, 5, 7, 8}) {
        CPU_SET(cpu, &cpus);
    }
    EXPECT_EQ(CpuSetToList(cpus), "0-2,5,7-8");
}

// The compaction writes its new record beside the old one: a link, or another file's hard link, standing
// there is removed and never written through, and the compaction goes on.
TEST(ChangeRecordFile, CompactionWritesNoFilePlantedInItsPlace)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    const std::string scratch = dir.path + "/scratch";
    Put(scratch, "scratch file\n");
    ChangeRecord& changes = ChangeRecord::GetInstance();
    for (auto plant : {symlink, link}) {
        ASSERT_TRUE(changes.Open(record));
        ASSERT_EQ(plant(scratch.c_str(), (record + ".new").c_str()), 0);
        // One thread bound over and over, to CPU 0 and CPU 1 in turn: a line each time, one change recorded.
        const int bindings = 1000;
        for (int i = 0; i < bindings; ++i) {
            changes.ThreadBinding({42, 1}, OnlyCpu(i % 2));
        }
        EXPECT_EQ(Get(scratch), "scratch file\n");
        EXPECT_NE(access((record + ".new").c_str(), F_OK), 0);
        const std::vector<RecordedChange> kept = changes.Changes();
        ASSERT_EQ(kept.size(), 1U);
        const std::string line = FormatRecordedChange(kept[0]);
        EXPECT_LT(Get(record).size(), bindings / 2 * line.size()) << "the record was compacted";
        EXPECT_NE(Get(record).find(line), std::string::npos);
        changes.Close();
    }
}

// A directory at the compaction file blocks no compaction: the record is rewritten through a file of a
// unique name, said once, and once more when the compaction file serves again. A compaction that fails
// altogether (here the record's own place taken by a directory) is said once however many changes follow,
// and the next one that works makes the record whole again. No file a rewrite made stays beside it.
TEST(ChangeRecordFile, CompactionGoesOnWhateverStandsAtItsFileAndSaysEachTurnOnce)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    const std::string next = record + ".new";
    // What a crash during a rewrite through a file of a unique name leaves: removed by the next start, and
    // nothing else is.
    Put(dir.path + "/changes.Zq7x0A", "o\t1\t1\n");
    Put(dir.path + "/changes.keep", "kept\n");
    ASSERT_EQ(mkdir((dir.path + "/changes.a1b2c3").c_str(), 0700), 0);
    CommonLogLines log;
    ChangeRecord& changes = ChangeRecord::GetInstance();
    ASSERT_TRUE(changes.Open(record));
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"changes", "changes.keep", "changes.a1b2c3"}));
    ASSERT_EQ(rmdir((dir.path + "/changes.a1b2c3").c_str()), 0);
    ASSERT_EQ(unlink((dir.path + "/changes.keep").c_str()), 0);

    // One thread bound over and over, to CPU 0 and CPU 1 in turn: a line each time, one change recorded; the
    // record is compacted once its lines pass 2 + 256.
    int bindings = 0;
    auto bind = [&](int times) {
        for (int i = 0; i < times; ++i) {
            changes.ThreadBinding({42, 1}, OnlyCpu(++bindings % 2));
            ASSERT_LE(LineCount(Get(record)), 2U + 256U) << i;
        }
    };
    ASSERT_EQ(mkdir(next.c_str(), 0700), 0);
    bind(1000);
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"changes", "changes.new"}));
    EXPECT_EQ(ParseRecord(Get(record)).changes.size(), 1U);
    const std::vector<std::string> refused = {
        "WARN the change record " + record + " cannot be compacted through " + next +
        ": Is a directory; a file of a unique name beside it serves until it can."};
    EXPECT_EQ(log.lines, refused);

    ASSERT_EQ(rmdir(next.c_str()), 0);
    bind(300);
    std::vector<std::string> expected = refused;
    expected.push_back("INFO the change record " + record + " is compacted through " + next + " again.");
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(Entries(dir.path), std::set<std::string>{"changes"});

    // The record the daemon appends to is no longer at its path, where a directory stands: no rewrite can
    // replace it.
    ASSERT_EQ(unlink(record.c_str()), 0);
    ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
    for (int i = 0; i < 2000; ++i) {
        changes.ThreadBinding({42, 1}, OnlyCpu(++bindings % 2));
    }
    expected.push_back("WARN the change record " + record +
                       " cannot be compacted: Is a directory; it grows until a compaction succeeds.");
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(Entries(dir.path), std::set<std::string>{"changes"});
    ASSERT_EQ(rmdir(record.c_str()), 0);
    bind(300);
    expected.push_back("INFO the change record " + record + " is compacted again.");
    EXPECT_EQ(log.lines, expected);
    const ParsedRecord whole = ParseRecord(Get(record));
    EXPECT_EQ(whole.owner.tid, getpid());
    ASSERT_EQ(whole.changes.size(), 1U);
    EXPECT_EQ(whole.changes[0].task.tid, 42);
    EXPECT_EQ(Entries(dir.path), std::set<std::string>{"changes"});
    changes.Close();
    EXPECT_EQ(Entries(dir.path), std::set<std::string>{});
}

TEST(ChangeRecordFile, KeepsTheFirstOriginalAndIsRemovedAtClose)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    ChangeRecord& changes = ChangeRecord::GetInstance();
    changes.FileChanging("/not/open", ValueForm::TEXT, "1", "0");
    EXPECT_TRUE(changes.Changes().empty());

    ASSERT_TRUE(changes.Open(record));
    TaskStat self;
    // As another process reads it: a user-mode emulator makes up the stat a process reads of itself.
    ASSERT_TRUE(GetThreadStat(getpid(), getpid(), self));
    EXPECT_EQ(Get(record), "o\t" + std::to_string(getpid()) + "\t" + std::to_string(self.startTime) + "\n");
    changes.FileChanging("/sys/x", ValueForm::CPU_MASK, "ff", "3");
    changes.FileChanging("/sys/x", ValueForm::CPU_MASK, "3", "c");
    changes.DirectoryCreating("/cg/qx_node0");
    changes.DirectoryRemoved("/cg/qx_node0");
    std::vector<RecordedChange> kept = ParseRecord(Get(record)).changes;
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].original, "ff");
    EXPECT_EQ(kept[0].written, "c");
    EXPECT_EQ(changes.Changes().size(), 1U);

    // Many changes compact the file, which still says the same.
    for (int tid = 1; tid <= 2000; ++tid) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(tid % 4, &cpus);
        changes.ThreadBinding({tid, 1}, cpus);
        if (tid % 2 == 0) {
            changes.ThreadReleased(tid);
        }
    }
    const ParsedRecord compacted = ParseRecord(Get(record));
    EXPECT_EQ(compacted.changes.size(), 1001U);
    EXPECT_EQ(compacted.owner.tid, getpid()) << "a rewritten record still names its keeper";
    EXPECT_EQ(compacted.skippedLines, 0U);
    EXPECT_LT(Get(record).size(), 1001U * 20);

    changes.Close();
    EXPECT_FALSE(changes.IsOpen());
    EXPECT_NE(access(record.c_str(), F_OK), 0);
}

TEST(ChangeRecordRepair, PutsBackOnlyWhatStillHoldsTheDaemonsValue)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    Put(dir.path + "/ours", "0\n");
    Put(dir.path + "/theirs", "5\n");
    Put(dir.path + "/mask", "00000003\n");
    ASSERT_EQ(mkdir((dir.path + "/qx_node0").c_str(), 0755), 0);

    // A thread of this process bound as a dead daemon left it, and a thread id whose task started later.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    TaskStat stat;
    bool done = false;
    bool released = false;
    std::thread bound([&] {
        const int tid = static_cast<int>(gettid());
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        ASSERT_TRUE(GetTaskStat(tid, stat));
        ChangeRecord& changes = ChangeRecord::GetInstance();
        ASSERT_TRUE(changes.Open(record));
        changes.ThreadBinding({tid, stat.startTime}, one);
        changes.ThreadBinding({static_cast<int>(getpid()), stat.startTime + 1000}, one);
        changes.FileChanging(dir.path + "/ours", ValueForm::TEXT, "1", "0");
        changes.FileChanging(dir.path + "/theirs", ValueForm::TEXT, "1", "0");
        changes.FileChanging(dir.path + "/mask", ValueForm::CPU_MASK, "f", "3");
        changes.DirectoryCreating(dir.path + "/qx_node0");
        // Left as a crash leaves it: the record stays.
        ASSERT_EQ(system(("cp " + record + " " + record + ".kept").c_str()), 0);
        changes.Close();
        ASSERT_EQ(rename((record + ".kept").c_str(), record.c_str()), 0);

        const auto counts = RepairChanges(ParseRecord(Get(record)).changes);
        EXPECT_EQ(counts.at(RecordedChange::FILE).restored, 2U);
        EXPECT_EQ(counts.at(RecordedChange::FILE).leftAlone, 1U);
        EXPECT_EQ(counts.at(RecordedChange::THREAD).restored, 1U);
        EXPECT_EQ(counts.at(RecordedChange::THREAD).leftAlone, 1U);
        EXPECT_EQ(counts.at(RecordedChange::DIRECTORY).restored, 1U);
        cpu_set_t now;
        ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
        released = CPU_COUNT(&now) == static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        done = true;
    });
    bound.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(released);
    EXPECT_EQ(Get(dir.path + "/ours"), "1");
    EXPECT_EQ(Get(dir.path + "/theirs"), "5\n");
    EXPECT_EQ(Get(dir.path + "/mask"), "f");
    EXPECT_NE(access((dir.path + "/qx_node0").c_str(), F_OK), 0);
}

namespace
{

// The CPUs thread `tid` may run on, as a list.
std::string CpusOfThread(int tid)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(tid, sizeof(cpus), &cpus) == 0 ? CpuSetToList(cpus) : "none";
}

bool PinThread(int tid, const std::string& list)
{
    std::vector<bool> wanted;
    if (!ParseCpuValue(ValueForm::CPU_LIST, list, wanted)) {
        return false;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (wanted[static_cast<size_t>(cpu)]) {
            CPU_SET(cpu, &cpus);
        }
    }
    return sched_setaffinity(tid, sizeof(cpus), &cpus) == 0;
}

// A thread bound by a dead daemon, in a cpuset of the host kernel narrower than the CPUs it was bound to (a
// container's): the kernel bound it to those of them its cpuset allows, and a start gives it back every CPU its
// cpuset allows, unless someone changed its CPUs since. The second thread of a helper, so that its cpuset is read
// from its own directory, not its process's.
class ChangeRecordCpuset : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
        if (qx::sim::CurrentMachine()->CpuCount() < 4 || sysconf(_SC_NPROCESSORS_ONLN) < 4) {
            GTEST_SKIP() << "needs 4 CPUs";
        }
        cgroup.emplace("qx-narrow", "1-2", CgroupText("cpuset.mems"));
        ASSERT_TRUE(cgroup->ok && cgroup->Add(helper.pid));
        const std::vector<int> tids = helper.MadeTids();
        ASSERT_EQ(tids.size(), 1U);
        bound.kind = RecordedChange::THREAD;
        bound.form = ValueForm::CPU_LIST;
        bound.written = "2-3";
        bound.task.tid = tids[0];
        TaskStat stat;
        ASSERT_TRUE(GetTaskStat(bound.task.tid, stat));
        bound.task.startTime = stat.startTime;
    }

    // Binds the thread as the daemon did: the kernel keeps the CPUs the cpuset allows.
    void Bind()
    {
        ASSERT_TRUE(PinThread(bound.task.tid, bound.written));
        ASSERT_EQ(CpusOfThread(bound.task.tid), "2");
    }

    Helper helper{"qx_bound", 1};
    std::optional<TestCgroup> cgroup;
    RecordedChange bound;
};

} // namespace

TEST_F(ChangeRecordCpuset, ABindingTheCpusetNarrowedIsUndoneAndOneChangedSinceIsLeftAlone)
{
    const std::string cpus = CPUSET_DIR + cgroup->path + "/cpuset.cpus";
    const struct {
        const char* what;
        // What someone else does after the bind: pins the thread (a list), or gives its cpuset other CPUs (the
        // kernel then binds the thread to them).
        const char* pinned;
        const char* cpusetCpus;
        unsigned restored;
        const char* after;
    } cases[] = {
        {"as the kernel made it", nullptr, nullptr, 1, "1-2"},
        {"pinned to another CPU of its cpuset", "1", nullptr, 0, "1"},
        {"pinned to every CPU of its cpuset", "1-2", nullptr, 0, "1-2"},
        {"its cpuset given other CPUs", nullptr, "1", 0, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Echo(cpus, "1-2"));
        Bind();
        if (c.pinned != nullptr) {
            ASSERT_TRUE(PinThread(bound.task.tid, c.pinned));
        }
        if (c.cpusetCpus != nullptr) {
            ASSERT_TRUE(Echo(cpus, c.cpusetCpus));
        }
        const auto counts = RepairChanges({bound});
        EXPECT_EQ(counts.at(RecordedChange::THREAD).restored, c.restored);
        EXPECT_EQ(counts.at(RecordedChange::THREAD).leftAlone, 1 - c.restored);
        EXPECT_EQ(CpusOfThread(bound.task.tid), c.after);
    }
}

// Where the thread's cpuset cannot be read from the kernel's cgroup file system, only the recorded CPUs count: the
// hierarchy unmounted, or another file system mounted over it that holds a list where the cpuset's would be.
TEST_F(ChangeRecordCpuset, AThreadWhoseCpusetCannotBeReadIsLeftAloneUnlessItHoldsTheRecordedCpus)
{
    const std::string hierarchy = qx::sim::CPUSET_MOUNT;
    const std::function<bool()> hidings[] = {
        [&] { return umount2(hierarchy.c_str(), MNT_DETACH) == 0; },
        [&] {
            const std::string planted = hierarchy + "/" + cgroup->path;
            if (mount("tmpfs", hierarchy.c_str(), "tmpfs", 0, nullptr) != 0 || mkdir(planted.c_str(), 0755) != 0) {
                return false;
            }
            Put(planted + "/cpuset.effective_cpus", "1-2\n");
            return Get(planted + "/cpuset.effective_cpus") == "1-2\n";
        },
    };
    for (size_t i = 0; i < std::size(hidings); ++i) {
        SCOPED_TRACE(i == 0 ? "unmounted" : "covered");
        for (const bool narrowed : {true, false}) {
            SCOPED_TRACE(narrowed ? "narrowed" : "as recorded");
            RecordedChange change = bound;
            if (narrowed) {
                Bind();
            } else {
                change.written = "1";
                ASSERT_TRUE(PinThread(change.task.tid, change.written));
            }
            // In a mount namespace of its own, so that the test's stays as it is.
            const pid_t child = fork();
            if (child == 0) {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    !hidings[i]()) {
                    _exit(2);
                }
                const RepairCounts counts = RepairChanges({change}).at(RecordedChange::THREAD);
                _exit(counts.restored == (narrowed ? 0U : 1U) && counts.restored + counts.leftAlone == 1 ? 0 : 1);
            }
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(CpusOfThread(change.task.tid), narrowed ? "2" : "1-2");
        }
    }
}

// The repair reaches each file and directory exactly as its path names it: through no symbolic link, and in
// the directory recorded with it where there is one.
TEST(ChangeRecordRepair, NoLinkIsFollowedAndAFileOfAnotherDirectoryIsLeftAlone)
{
    TempDir dir;
    const std::string real = dir.path + "/real";
    const std::string again = dir.path + "/again";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(again.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((real + "/cg").c_str(), 0755), 0);
    for (const char* name : {"/through", "/last", "/cut", "/same"}) {
        Put(real + name, "0\n");
    }
    Put(again + "/moved", "0\n");
    // A cgroup reached through a link lists a process; its parent's list is the one it would be moved to.
    Put(real + "/cg/cgroup.procs", "4242\n");
    Put(dir.path + "/cgroup.procs", "");
    ASSERT_EQ(symlink(real.c_str(), (dir.path + "/link").c_str()), 0);
    ASSERT_EQ(symlink((real + "/last").c_str(), (dir.path + "/last").c_str()), 0);
    ASSERT_EQ(symlink((real + "/cg").c_str(), (dir.path + "/qx_cg").c_str()), 0);
    FileIdentity realDir;
    ASSERT_TRUE(ReadFileIdentity(real, realDir));

    auto file = [](const std::string& path, const std::optional<FileIdentity>& in) {
        RecordedChange change;
        change.path = path;
        change.original = "1";
        change.written = "0";
        change.dir = in;
        return change;
    };
    RecordedChange linkedDir;
    linkedDir.kind = RecordedChange::DIRECTORY;
    linkedDir.path = dir.path + "/qx_cg";
    const auto counts = RepairChanges({
        file(dir.path + "/link/through", std::nullopt),
        file(dir.path + "/last", std::nullopt),
        file(real + "/cut" + std::string(1, '\0') + "/x", std::nullopt),
        file(again + "/moved", realDir),
        file(real + "/same", realDir),
        linkedDir,
    });
    EXPECT_EQ(counts.at(RecordedChange::FILE).restored, 1U);
    EXPECT_EQ(counts.at(RecordedChange::FILE).leftAlone, 4U);
    EXPECT_EQ(counts.at(RecordedChange::DIRECTORY).restored, 0U);
    EXPECT_EQ(counts.at(RecordedChange::DIRECTORY).leftAlone, 1U);
    for (const char* name : {"/through", "/last", "/cut"}) {
        EXPECT_EQ(Get(real + name), "0\n") << name;
    }
    EXPECT_EQ(Get(again + "/moved"), "0\n");
    EXPECT_EQ(Get(real + "/same"), "1");
    EXPECT_EQ(Get(dir.path + "/cgroup.procs"), "");
    EXPECT_EQ(Get(real + "/cg/cgroup.procs"), "4242\n");
}

TEST(ChangeRecordRepair, OnlyPathsOfTheKindsTheDaemonWritesAreItsToRepair)
{
    struct Case {
        RecordedChange::Kind kind;
        std::string path;
        bool ours;
        // The task a file line names.
        int tid = 0;
    };
    const std::vector<Case> cases = {
        {RecordedChange::FILE, "/proc/sys/kernel/numa_balancing", true},
        {RecordedChange::FILE, "/sys/class/net/lo/queues/rx-0/rps_cpus", true},
        {RecordedChange::FILE, "/sys/class/net/eth1/queues/rx-15/rps_cpus", true},
        {RecordedChange::FILE, "/sys/fs/cgroup/cpuset/docker/4f2a/cpuset.cpus", true},
        {RecordedChange::FILE, "/sys/fs/cgroup/cpuset/docker/4f2a/cpuset.mems", true},
        {RecordedChange::FILE, "/proc/412/task/415/preferred_cpuset", true, 415},
        {RecordedChange::FILE, "/proc/irq/137/smp_affinity_list", true},
        {RecordedChange::FILE, "/proc/irq/0/smp_affinity_list", true},
        {RecordedChange::THREAD, "", true},
        {RecordedChange::DIRECTORY, "/sys/fs/cgroup/cpuset/qx_node0", true},
        {RecordedChange::DIRECTORY, "/sys/fs/cgroup/cpuset/qx_socket1", true},
        // Anything else, and paths that only seem to lie under those directories.
        {RecordedChange::FILE, "/etc/shadow", false},
        {RecordedChange::FILE, "/proc/sys/kernel/numa_balancing/", false},
        {RecordedChange::FILE, "/sys/fs/cgroup/cpuset/cpuset.cpus", false},
        {RecordedChange::FILE, "/sys/fs/cgroup/cpuset/docker/../../../../etc/cpuset.cpus", false},
        {RecordedChange::FILE, "/sys/fs/cgroup/cpuset/docker/x/tasks", false},
        {RecordedChange::FILE, "/sys/fs/cgroup/cpuset//docker/cpuset.cpus", false},
        {RecordedChange::FILE, "/sys/class/net/lo/queues/rx-0/../../../../../etc/rps_cpus", false},
        {RecordedChange::FILE, "/sys/class/net/lo/queues/tx-0/xps_cpus", false},
        {RecordedChange::FILE, "/sys/class/net/lo/queues/rx-x/rps_cpus", false},
        {RecordedChange::FILE, "/proc/self/task/1/preferred_cpuset", false},
        {RecordedChange::FILE, "/proc/412/task/415/comm", false, 415},
        {RecordedChange::FILE, "/proc/irq/137/smp_affinity", false},
        {RecordedChange::FILE, "/proc/irq/0137/smp_affinity_list", false},
        {RecordedChange::FILE, "/proc/irq/default/smp_affinity_list", false},
        {RecordedChange::FILE, "/proc/irq/137/x/smp_affinity_list", false},
        {RecordedChange::FILE, "/proc/irq/137/../../sys/kernel/smp_affinity_list", false},
        // A thread's file under a line of another thread, or of none.
        {RecordedChange::FILE, "/proc/412/task/415/preferred_cpuset", false, 412},
        {RecordedChange::FILE, "/proc/412/task/415/preferred_cpuset", false},
        {RecordedChange::FILE, "/proc/412/task/0415/preferred_cpuset", false, 415},
        // A NUL ends the path early where the kernel reads it.
        {RecordedChange::FILE, std::string("/sys/class/net/qxfile") + '\0' + "/queues/rx-0/rps_cpus", false},
        {RecordedChange::FILE, std::string("/sys/fs/cgroup/cpuset/notify_on_release") + '\0' + "/a/cpuset.cpus", false},
        {RecordedChange::FILE, "sys/fs/cgroup/cpuset/docker/x/cpuset.cpus", false},
        {RecordedChange::DIRECTORY, "/sys/fs/cgroup/cpuset/docker", false},
        {RecordedChange::DIRECTORY, "/sys/fs/cgroup/cpuset/qx_", false},
        {RecordedChange::DIRECTORY, "/sys/fs/cgroup/cpuset/qx_node0/inner", false},
        {RecordedChange::DIRECTORY, "/sys/fs/cgroup/cpuset/..", false},
        {RecordedChange::DIRECTORY, "/tmp/qx_node0", false},
    };
    for (const Case& c : cases) {
        RecordedChange change;
        change.kind = c.kind;
        change.path = c.path;
        change.task.tid = c.tid;
        EXPECT_EQ(IsDaemonWrittenPath(change), c.ours) << c.path << " of task " << c.tid;
    }
}

// What stands in the record's place is read only when it is a regular file within the bound, and neither
// a link nor a FIFO there is followed or waited on.
TEST(ChangeRecordRepair, AStoppedDaemonsRecordIsReadOnlyWhenItCanBeUsed)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    const std::string target = dir.path + "/target";
    Put(target, "f\ttext\t0\t0\t/proc/sys/kernel/numa_balancing\t1\t0\n");

    EXPECT_FALSE(ReadStoppedRecord(record).found);

    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"link", [&] { ASSERT_EQ(symlink(target.c_str(), record.c_str()), 0); }, record + " is a symbolic link"},
        {"fifo", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }, record + " is not a regular file"},
        {"directory", [&] { ASSERT_EQ(mkdir(record.c_str(), 0700), 0); }, record + " is not a regular file"},
        {"over the bound",
         [&] {
             Put(record, "");
             ASSERT_EQ(truncate(record.c_str(), static_cast<off_t>(RECORD_SIZE_LIMIT) + 1), 0);
         },
         record + " is larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        const StoppedRecord stopped = ReadStoppedRecord(record);
        EXPECT_TRUE(stopped.found);
        EXPECT_EQ(stopped.problem, c.problem);
        EXPECT_TRUE(stopped.record.changes.empty());
        ASSERT_EQ(std::system(("rm -rf '" + record + "'").c_str()), 0);
    }

    // A record of the bound's size is read; a change naming a path the daemon never writes is skipped.
    std::string text = "o\t1\t2\n" + Line(RecordedChange::FILE, "/etc/passwd", "x") +
                       Line(RecordedChange::FILE, "/proc/sys/kernel/numa_balancing", "0") + "garbage\n";
    text += std::string(RECORD_SIZE_LIMIT - text.size() - 1, '#') + "\n";
    Put(record, text);
    const StoppedRecord stopped = ReadStoppedRecord(record);
    EXPECT_TRUE(stopped.found);
    EXPECT_EQ(stopped.problem, "");
    EXPECT_EQ(stopped.record.owner.tid, 1);
    EXPECT_EQ(stopped.record.skippedLines, 3U);
    ASSERT_EQ(stopped.record.changes.size(), 1U);
    EXPECT_EQ(stopped.record.changes[0].path, "/proc/sys/kernel/numa_balancing");
}

// Whatever stands where a record starts (a dead daemon's record, a link, a FIFO) is replaced, and a link's
// target is never written.
TEST(ChangeRecordFile, OpenReplacesWhatStandsInItsPlaceAndWritesNoLinksTarget)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    const std::string target = dir.path + "/target";
    Put(target, "precious");
    ChangeRecord& changes = ChangeRecord::GetInstance();
    for (const std::function<int()>& plant : std::vector<std::function<int()>>{
             [&] { return symlink(target.c_str(), record.c_str()); },
             [&] { return mkfifo(record.c_str(), 0600); },
         }) {
        ASSERT_EQ(plant(), 0);
        ASSERT_TRUE(changes.Open(record));
        changes.FileChanging("/sys/x", ValueForm::TEXT, "1", "0");
        struct stat info {
        };
        ASSERT_EQ(lstat(record.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(ParseRecord(Get(record)).changes.size(), 1U);
        changes.Close();
    }
    EXPECT_EQ(Get(target), "precious");

    // A directory in its place is not a record to open.
    ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
    EXPECT_FALSE(changes.Open(record));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(changes.IsOpen());
}

// The record holds only texts it can read back: a path or value with a control byte is refused, with one
// warning naming the file, and nothing is written to the record. Line ends and blanks around a value are no
// part of it.
TEST(ChangeRecordFile, AChangeWhoseTextHoldsAControlByteIsRefusedWithAWarningNamingTheFile)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    CommonLogLines log;
    ChangeRecord& changes = ChangeRecord::GetInstance();
    ASSERT_TRUE(changes.Open(record));
    ASSERT_TRUE(changes.FileChanging("/sys/x", ValueForm::CPU_LIST, " 0-3\n", "1,\n"));
    const std::string before = Get(record);
    const std::string nul(1, '\0');
    const struct {
        const char* what;
        std::string path;
        std::string original;
        std::string written;
        std::string named;
    } cases[] = {
        {"a tab inside the value found", "/sys/y", "0-3\t4", "1,", "/sys/y"},
        {"a line end inside the value to write", "/sys/x", "0-3", "1,\n2,", "/sys/x"},
        {"a carriage return", "/sys/y", "0-3\r", "1,", "/sys/y"},
        {"DEL", "/sys/y", "0-3", "\x7f", "/sys/y"},
        {"a NUL in the path", "/sys/y" + nul + "/z", "0-3", "1,", "/sys/y\\x00/z"},
        {"an escape sequence in the path", "/sys/\x1b[2J", "0-3", "1,", "/sys/\\x1b[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.lines.clear();
        errno = 0;
        EXPECT_FALSE(changes.FileChanging(c.path, ValueForm::CPU_LIST, c.original, c.written));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.lines, std::vector<std::string>{"WARN " + c.named + " is not changed: the change record " +
                                                      record + " cannot hold the control byte in its path or value."});
        EXPECT_EQ(Get(record), before);
        ASSERT_EQ(changes.Changes().size(), 1U);
        EXPECT_EQ(changes.Changes()[0].original, "0-3");
        EXPECT_EQ(changes.Changes()[0].written, "1,");
    }
    changes.Close();
}

// A policy tries a refused change again every tune period: the refusal is said once for a file, with errno
// EINVAL, and after that refused with REFUSAL_SAID and not said, whatever value the daemon would write, until
// the offending text there is another, a change of the file was recorded in between, or the file was gone at
// a KeepUp (its directory removed, or made again for a cgroup's file) and is back.
TEST(ChangeRecordFile, ARefusalIsSaidOnceForAFileUntilItsTextChangesAChangeGoesThroughOrItIsGoneAndBack)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    const std::string plainDir = dir.path + "/plain";
    const std::string cgroupDir = dir.path + "/cgroup";
    ASSERT_EQ(mkdir(plainDir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cgroupDir.c_str(), 0700), 0);
    const std::string plain = plainDir + "/preferred";
    const std::string cpus = cgroupDir + "/cpuset.cpus";
    FileIdentity cgroup;
    ASSERT_TRUE(ReadFileIdentity(cgroupDir, cgroup));
    CommonLogLines log;
    ChangeRecord& changes = ChangeRecord::GetInstance();
    ASSERT_TRUE(changes.Open(record));
    const std::string before = Get(record);
    auto said = [&](const std::string& file) {
        return "WARN " + file + " is not changed: the change record " + record +
               " cannot hold the control byte in its path or value.";
    };
    struct Step {
        const char* what;
        std::string path;
        std::string original;
        std::string written;
        // What the call returns, with errno when it is false, and whether it warns.
        bool made;
        int error;
        bool warns;
        std::function<void()> then = [] {};
    };
    const Step steps[] = {
        {"first refusal", plain, "0-3\x01", "1,", false, EINVAL, true},
        {"the same again", plain, "0-3\x01", "1,", false, REFUSAL_SAID, false},
        {"another value to write over the same text", plain, "0-3\x01", "2,", false, REFUSAL_SAID, false,
         [&] { changes.KeepUp(); }},
        {"still there at a KeepUp", plain, "0-3\x01", "2,", false, REFUSAL_SAID, false},
        {"another offending text", plain, "0-3\x02", "2,", false, EINVAL, true},
        {"that one again", plain, "0-3\x02", "2,", false, REFUSAL_SAID, false},
        {"a change made in between", plain, "0-3", "1,", true, 0, false},
        {"the text found earlier, now held as found first", plain, "0-3\x02", "2,", true, 0, false,
         [&] { changes.FileRestored(plain); }},
        {"after the change is undone", plain, "0-3\x02", "2,", false, EINVAL, true,
         [&] {
             ASSERT_EQ(rmdir(plainDir.c_str()), 0);
             changes.KeepUp();
             ASSERT_EQ(mkdir(plainDir.c_str(), 0700), 0);
         }},
        {"gone and back", plain, "0-3\x02", "2,", false, EINVAL, true},
        {"a text to write with a control byte", plain, "0-3", "1,\x7f", false, EINVAL, true},
        {"it again", plain, "0-3", "1,\x7f", false, REFUSAL_SAID, false},
    };
    size_t warnings = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        errno = 0;
        EXPECT_EQ(changes.FileChanging(step.path, ValueForm::CPU_LIST, step.original, step.written), step.made);
        if (!step.made) {
            EXPECT_EQ(errno, step.error);
        }
        warnings += step.warns ? 1 : 0;
        ASSERT_EQ(log.lines.size(), warnings) << (log.lines.empty() ? "" : log.lines.back());
        if (step.warns) {
            EXPECT_EQ(log.lines.back(), said(plain));
        }
        step.then();
    }

    // A cgroup's file by its directory: one made again under the name is another file.
    auto refuseList = [&](const FileIdentity& identity) {
        errno = 0;
        EXPECT_FALSE(changes.FileChanging(cpus, ValueForm::CPU_LIST, "0\x01", "1,", {}, identity));
        return errno;
    };
    log.lines.clear();
    EXPECT_EQ(refuseList(cgroup), EINVAL);
    EXPECT_EQ(refuseList(cgroup), REFUSAL_SAID);
    changes.KeepUp();
    EXPECT_EQ(refuseList(cgroup), REFUSAL_SAID);
    ASSERT_EQ(rename(cgroupDir.c_str(), (cgroupDir + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(cgroupDir.c_str(), 0700), 0);
    FileIdentity again;
    ASSERT_TRUE(ReadFileIdentity(cgroupDir, again));
    changes.KeepUp();
    EXPECT_EQ(refuseList(again), EINVAL);
    EXPECT_EQ(log.lines, (std::vector<std::string>{said(cpus), said(cpus)}));
    EXPECT_EQ(ParseRecord(Get(record)).changes.size(), 0U) << "no refused change is recorded";
    changes.Close();
}

// A full disk: a line that cannot be written whole refuses its change, the part of it that got through is cut
// off, and only what reached the file is kept; one warning, however many changes are refused, and one line
// once a line reaches the file again. A change the record holds already needs no line and is not refused. A
// drop line lost meanwhile leaves the undone change's line behind, which the next start finds undone.
TEST(ChangeRecordFullDisk, AChangeWhoseLineCannotBeWrittenWholeIsRefusedAndNoPartOfItStays)
{
    QX_REQUIRE_SIM_MACHINE();
    SmallDisk disk("size=64k");
    ASSERT_TRUE(disk.mounted);
    const std::string record = disk.dir.path + "/changes";
    CommonLogLines log;
    ChangeRecord& changes = ChangeRecord::GetInstance();
    ASSERT_TRUE(changes.Open(record));
    ASSERT_TRUE(changes.FileChanging("/sys/a", ValueForm::TEXT, "1", "0"));
    disk.Fill();

    // A line that leaves 7 bytes of the record's last block: the next, longer one is cut short.
    ASSERT_NO_FATAL_FAILURE(PadLastBlock(record, "/sys/b", 7));
    const std::string whole = Get(record);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    errno = 0;
    EXPECT_FALSE(changes.FileChanging("/sys/c", ValueForm::CPU_LIST, "0-3", "0-3,8"));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(Get(record), whole) << "the part the disk took is cut off";
    EXPECT_FALSE(changes.ThreadBinding({42, 1}, cpus));
    // A line short enough for the room left waits for a free block too.
    EXPECT_FALSE(changes.DirectoryCreating("/q"));
    // A change held already as it stands needs no line, and is made.
    EXPECT_TRUE(changes.FileChanging("/sys/a", ValueForm::TEXT, "1", "0"));
    changes.FileRestored("/sys/a");
    EXPECT_EQ(Get(record), whole);
    EXPECT_EQ(PathsOf(changes.Changes()), std::vector<std::string>{"/sys/b"});
    const std::vector<std::string> full = {"WARN the change record " + record +
                                           " cannot be written: No space left on device; changes it cannot hold are "
                                           "not made."};
    EXPECT_EQ(log.lines, full);

    disk.Free();
    EXPECT_TRUE(changes.FileChanging("/sys/c", ValueForm::CPU_LIST, "0-3", "0-3,8"));
    std::vector<std::string> expected = full;
    expected.push_back("INFO the change record " + record + " is written again.");
    EXPECT_EQ(log.lines, expected);
    const ParsedRecord parsed = ParseRecord(Get(record));
    EXPECT_EQ(parsed.skippedLines, 0U);
    EXPECT_EQ(PathsOf(parsed.changes), (std::vector<std::string>{"/sys/a", "/sys/b", "/sys/c"}));
    EXPECT_EQ(PathsOf(changes.Changes()), (std::vector<std::string>{"/sys/b", "/sys/c"}));
    changes.Close();
}

// A bind recorded, then failed, leaves the thread on the CPUs it had: on a full disk the line that says so cannot
// be written, and the record's last line of the thread names CPUs it never got. The record keeps what the thread
// holds all the same, and writes its line once the disk has room: after the next line that goes through, or at
// the next KeepUp. A start after a crash then finds the thread bound as recorded.
TEST(ChangeRecordFullDisk, AThreadLeftOnItsCpusByAFailedBindIsWrittenAgainOnceALineGoesThrough)
{
    QX_REQUIRE_SIM_MACHINE();
    SmallDisk disk("size=64k");
    const std::string record = disk.dir.path + "/changes";
    ChangeRecord& changes = ChangeRecord::GetInstance();
    ASSERT_TRUE(disk.mounted && changes.Open(record));
    CommonLogLines log;
    auto byThread = [](const std::vector<RecordedChange>& recorded) {
        std::map<int, std::string> threads;
        for (const RecordedChange& change : recorded) {
            if (change.kind == RecordedChange::THREAD) {
                threads[change.task.tid] = change.written;
            }
        }
        return threads;
    };
    auto inFile = [&] { return byThread(ParseRecord(Get(record)).changes); };
    auto inMemory = [&] { return byThread(changes.Changes()); };
    const std::vector<std::string> full = {
        "WARN the change record " + record +
            " cannot be written: No space left on device; changes it cannot hold are not made.",
        "INFO the change record " + record + " is written again."};
    const struct {
        const char* what;
        std::function<void()> next;
    } chances[] = {
        {"the next line",
         [&] {
             EXPECT_TRUE(changes.ThreadBinding({43, 1}, OnlyCpu(3)));
         }},
        {"the next period", [&] { changes.KeepUp(); }},
    };
    for (const auto& chance : chances) {
        SCOPED_TRACE(chance.what);
        log.lines.clear();
        ASSERT_TRUE(changes.ThreadBinding({42, 1}, OnlyCpu(0)));
        // The bind to CPU 1 fails after its line went in.
        ASSERT_TRUE(changes.ThreadBinding({42, 1}, OnlyCpu(1)));
        PadLastBlock(record, std::string("/sys/pad.") + chance.what, 0);
        disk.Fill();
        changes.ThreadStillBound({42, 1}, OnlyCpu(0));
        EXPECT_EQ(inFile()[42], "1");
        EXPECT_EQ(inMemory()[42], "0");
        // Nothing new to write: no line is tried.
        changes.ThreadStillBound({42, 1}, OnlyCpu(0));
        changes.KeepUp();
        EXPECT_EQ(inFile()[42], "1");
        EXPECT_EQ(log.lines, std::vector<std::string>{full[0]});

        disk.Free();
        chance.next();
        EXPECT_EQ(inFile(), inMemory());
        EXPECT_EQ(inFile()[42], "0");
        EXPECT_EQ(log.lines, full);
        EXPECT_EQ(ParseRecord(Get(record)).skippedLines, 0U);
        changes.ThreadReleased(42);
        changes.ThreadReleased(43);
    }
    changes.Close();
}

// A compaction that fails on a full disk is tried again only after 256 more lines, not with every line: the
// record's own lines go into blocks set aside in its file, while each rewrite, which makes "changes.new"
// anew, finds none. Each attempt shows as the creation of that file.
TEST(ChangeRecordFullDisk, AFailedCompactionIsTriedAgainOnceEvery256Lines)
{
    QX_REQUIRE_SIM_MACHINE();
    SmallDisk disk("size=1m");
    ASSERT_TRUE(disk.mounted);
    const std::string record = disk.dir.path + "/changes";
    CommonLogLines log;
    ChangeRecord& changes = ChangeRecord::GetInstance();
    ASSERT_TRUE(changes.Open(record));
    {
        UniqueFd file(open(record.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(fallocate(file.Get(), FALLOC_FL_KEEP_SIZE, 0, 256 * 1024), 0);
    }
    disk.Fill();
    UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // Removals watched too, so that no two creations in a row are merged into one event.
    ASSERT_GE(inotify_add_watch(watch.Get(), disk.dir.path.c_str(), IN_CREATE | IN_DELETE), 0);
    auto attempts = [&] {
        size_t made = 0;
        alignas(inotify_event) char events[4096];
        ssize_t got = 0;
        while ((got = read(watch.Get(), events, sizeof(events))) > 0) {
            for (char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const bool created = (event->mask & IN_CREATE) != 0;
                made += created && event->len > 0 && std::string(event->name) == "changes.new" ? 1 : 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return made;
    };

    // One thread bound over and over, to CPU 0 and CPU 1 in turn: a line each time, one change recorded, so
    // the record is due for a compaction from its 259th line on.
    const size_t lines = 2600;
    for (size_t i = 0; i < lines; ++i) {
        ASSERT_TRUE(changes.ThreadBinding({42, 1}, OnlyCpu(static_cast<int>(i % 2)))) << i;
    }
    const size_t tried = attempts();
    const size_t due = (lines + 1 - 259) / 256 + 1;
    EXPECT_GE(tried, due - 1);
    EXPECT_LE(tried, due + 1);
    const std::vector<std::string> full = {"WARN the change record " + record +
                                           " cannot be compacted: No space left on device; it grows until a "
                                           "compaction succeeds."};
    EXPECT_EQ(log.lines, full);
    EXPECT_EQ(LineCount(Get(record)), lines + 1);

    disk.Free();
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_TRUE(changes.ThreadBinding({42, 1}, OnlyCpu(static_cast<int>(i % 2)))) << i;
    }
    std::vector<std::string> expected = full;
    expected.push_back("INFO the change record " + record + " is compacted again.");
    EXPECT_EQ(log.lines, expected);
    EXPECT_LE(LineCount(Get(record)), 2U + 256U);
    changes.Close();
}

// The record's file moved away from its path while the daemon runs, which keeps its one link: renamed beside it,
// renamed into another directory, its name taken by another file renamed onto it, or renamed away with a symbolic
// link to it put at its path (which a start refuses to read). The lines appended since went to a file no start
// reads; the next KeepUp writes the record again whole at its path, a file of its own, with the warning. A second
// name given to the record leaves its path on it: nothing to write again.
TEST(ChangeRecordFile, ARecordMovedAwayFromItsPathIsWrittenAgainThere)
{
    TempDir dir;
    const std::string record = dir.path + "/changes";
    const std::string elsewhere = dir.path + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    const std::string other = dir.path + "/other";
    const struct {
        const char* name;
        std::function<int()> move;
        bool moved;
    } cases[] = {
        {"renamed beside it", [&] { return rename(record.c_str(), (record + ".old").c_str()); }, true},
        {"renamed into another directory", [&] { return rename(record.c_str(), (elsewhere + "/changes").c_str()); },
         true},
        {"another file renamed onto it",
         [&] {
             Put(other, "o\t1\t1\n");
             return rename(other.c_str(), record.c_str());
         },
         true},
        {"renamed away, a link to it put at its path",
         [&] {
             const std::string away = elsewhere + "/changes";
             return rename(record.c_str(), away.c_str()) == 0 ? symlink(away.c_str(), record.c_str()) : -1;
         },
         true},
        {"given a second name", [&] { return link(record.c_str(), (elsewhere + "/linked").c_str()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommonLogLines log;
        ChangeRecord& changes = ChangeRecord::GetInstance();
        ASSERT_TRUE(changes.Open(record));
        ASSERT_TRUE(changes.FileChanging("/sys/a", ValueForm::TEXT, "1", "0"));
        ASSERT_EQ(c.move(), 0) << std::strerror(errno);
        ASSERT_TRUE(changes.FileChanging("/sys/b", ValueForm::TEXT, "1", "0"));
        changes.KeepUp();
        EXPECT_EQ(log.lines, c.moved ? std::vector<std::string>{"WARN the change record " + record +
                                                                " was removed, renamed away or replaced while "
                                                                "tarvelin ran; it is written again from the changes "
                                                                "in effect."}
                                     : std::vector<std::string>{});
        struct stat atPath {
        };
        ASSERT_EQ(lstat(record.c_str(), &atPath), 0);
        EXPECT_TRUE(S_ISREG(atPath.st_mode));
        const ParsedRecord written = ParseRecord(Get(record));
        EXPECT_EQ(written.owner.tid, getpid());
        EXPECT_EQ(PathsOf(written.changes), (std::vector<std::string>{"/sys/a", "/sys/b"}));
        changes.Close();
        unlink((elsewhere + "/linked").c_str());
    }
}

// The record's file removed while the daemon runs: lines appended to it reach no file a start would read. The next
// KeepUp finds it (one fstat of its descriptor) and writes the record again whole, the changes in effect and its
// first line, with one warning. With its directory gone too, no change is made, as on a full disk, and each
// KeepUp tries again; once the directory is back, the record is written again and says so. A KeepUp that finds
// the record in place changes nothing.
TEST(ChangeRecordFile, ARecordRemovedWhileTheDaemonRunsIsWrittenAgainWholeFromTheChangesInEffect)
{
    TempDir dir;
    const std::string run = dir.path + "/run";
    const std::string record = run + "/changes";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    CommonLogLines log;
    ChangeRecord& changes = ChangeRecord::GetInstance();
    ASSERT_TRUE(changes.Open(record));
    auto firstLine = [&] {
        const std::string text = Get(record);
        return text.substr(0, text.find('\n') + 1);
    };
    const std::string owner = firstLine();
    ASSERT_EQ(owner.compare(0, 2, "o\t"), 0);
    ASSERT_TRUE(changes.FileChanging("/sys/a", ValueForm::TEXT, "1", "0"));
    ASSERT_TRUE(changes.ThreadBinding({42, 1}, OnlyCpu(1)));
    ASSERT_TRUE(changes.DirectoryCreating("/cg/qx_node0"));
    const std::string kept = Get(record);
    changes.KeepUp();
    EXPECT_EQ(Get(record), kept);
    EXPECT_TRUE(log.lines.empty());

    ASSERT_EQ(unlink(record.c_str()), 0);
    // Taken by the removed file, until the next period.
    ASSERT_TRUE(changes.FileChanging("/sys/b", ValueForm::TEXT, "1", "0"));
    changes.KeepUp();
    const std::string removed = "WARN the change record " + record +
                                " was removed, renamed away or replaced while tarvelin ran; it is written again "
                                "from the changes in effect.";
    EXPECT_EQ(log.lines, std::vector<std::string>{removed});
    EXPECT_EQ(firstLine(), owner);
    EXPECT_EQ(ParseRecord(Get(record)).changes, changes.Changes());
    EXPECT_EQ(PathsOf(changes.Changes()), (std::vector<std::string>{"/sys/a", "", "/cg/qx_node0", "/sys/b"}));
    ASSERT_TRUE(changes.FileChanging("/sys/c", ValueForm::TEXT, "1", "0"));
    EXPECT_EQ(ParseRecord(Get(record)).changes, changes.Changes());

    // The directory removed with it.
    ASSERT_EQ(unlink(record.c_str()), 0);
    ASSERT_EQ(rmdir(run.c_str()), 0);
    log.lines.clear();
    changes.KeepUp();
    const std::vector<std::string> lost = {
        removed, "WARN the change record " + record +
                     " cannot be written: No such file or directory; changes it cannot hold are not made."};
    EXPECT_EQ(log.lines, lost);
    errno = 0;
    EXPECT_FALSE(changes.FileChanging("/sys/d", ValueForm::TEXT, "1", "0"));
    EXPECT_EQ(errno, ENOENT);
    // Held already as it stands: no line needed.
    EXPECT_TRUE(changes.FileChanging("/sys/a", ValueForm::TEXT, "1", "0"));
    changes.FileRestored("/sys/b");
    changes.KeepUp();
    EXPECT_EQ(log.lines, lost);
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    changes.KeepUp();
    std::vector<std::string> back = lost;
    back.push_back("INFO the change record " + record + " is written again.");
    EXPECT_EQ(log.lines, back);
    EXPECT_EQ(PathsOf(ParseRecord(Get(record)).changes),
              (std::vector<std::string>{"/sys/a", "", "/cg/qx_node0", "/sys/c"}));
    EXPECT_EQ(firstLine(), owner);
    changes.Close();
    EXPECT_EQ(Entries(run), std::set<std::string>{});
}
