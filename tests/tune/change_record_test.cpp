#include "src/tune/change_record.h"

#include "src/common/procfs_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

class ScratchDir
{
public:
    ScratchDir()
    {
        char name[] = "/tmp/change_record_testXXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }

    std::string path;
};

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
    change.original = "orig\tinal";
    change.written = written;
    change.task = {tid, 77};
    return FormatRecordedChange(change);
}

} // namespace

TEST(ChangeRecordFile, LastLineOfAKeyWinsDropsEndItAndDamagedLinesAreSkipped)
{
    const std::string text = Line(RecordedChange::FILE, "/a\nb", "1") + Line(RecordedChange::THREAD, "", "0-3", 4242) +
                             "garbage\n" + "f\tnone\t0\t0\t/x\t1\t2\n" +
                             Line(RecordedChange::DIRECTORY, "/cg/qx_node0", "") +
                             Line(RecordedChange::FILE, "/a\nb", "2") + "-\td\t/cg/qx_node0\n" + "t\t-1\t0\t1\n" +
                             Line(RecordedChange::DIRECTORY, "/cg/qx_node1", "").substr(0, 6);
    const std::vector<RecordedChange> changes = ParseRecord(text);
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_EQ(changes[0].kind, RecordedChange::FILE);
    EXPECT_EQ(changes[0].path, "/a\nb");
    EXPECT_EQ(changes[0].original, "orig\tinal");
    EXPECT_EQ(changes[0].written, "2");
    EXPECT_EQ(changes[1].kind, RecordedChange::THREAD);
    EXPECT_EQ(changes[1].task.tid, 4242);
    EXPECT_EQ(changes[1].task.startTime, 77U);
    EXPECT_EQ(changes[1].written, "0-3");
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
        {ValueForm::CPU_MASK, "00000001,00000000", "100000000", true},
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
    ScratchDir dir;
    const std::string record = dir.path + "/changes";
    const std::string scratch = dir.path + "/scratch";
    Put(scratch, "scratch file\n");
    ChangeRecord& changes = ChangeRecord::GetInstance();
    for (auto plant : {symlink, link}) {
        ASSERT_TRUE(changes.Open(record));
        ASSERT_EQ(plant(scratch.c_str(), (record + ".new").c_str()), 0);
        // One thread bound over and over: a line each time, one change recorded.
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(0, &cpus);
        const int bindings = 1000;
        for (int i = 0; i < bindings; ++i) {
            changes.ThreadBinding({42, 1}, cpus);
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

TEST(ChangeRecordFile, KeepsTheFirstOriginalAndIsRemovedAtClose)
{
    ScratchDir dir;
    const std::string record = dir.path + "/changes";
    ChangeRecord& changes = ChangeRecord::GetInstance();
    changes.FileChanging("/not/open", ValueForm::TEXT, "1", "0");
    EXPECT_TRUE(changes.Changes().empty());

    ASSERT_TRUE(changes.Open(record));
    changes.FileChanging("/sys/x", ValueForm::CPU_MASK, "ff", "3");
    changes.FileChanging("/sys/x", ValueForm::CPU_MASK, "3", "c");
    changes.DirectoryCreating("/cg/qx_node0");
    changes.DirectoryRemoved("/cg/qx_node0");
    std::vector<RecordedChange> kept = ParseRecord(Get(record));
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
    kept = ParseRecord(Get(record));
    EXPECT_EQ(kept.size(), 1001U);
    EXPECT_LT(Get(record).size(), 1001U * 20);

    changes.Close();
    EXPECT_FALSE(changes.IsOpen());
    EXPECT_NE(access(record.c_str(), F_OK), 0);
}

TEST(ChangeRecordRepair, PutsBackOnlyWhatStillHoldsTheDaemonsValue)
{
    ScratchDir dir;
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

        const auto counts = RepairRecordedChanges(record);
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
    EXPECT_NE(access(record.c_str(), F_OK), 0);
    EXPECT_TRUE(RepairRecordedChanges(record).empty());
}
