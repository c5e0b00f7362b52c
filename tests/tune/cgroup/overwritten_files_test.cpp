// The values the cgroup policy overwrites outside its cgroups, on scratch files standing for a container's
// lists and for this process's own threads' preferred CPU sets: kept as found, recorded, and put back only
// where the policy's value still stands. And on the simulated machine's cpuset hierarchy, containers' cgroups
// removed and made again under their names.
#include "src/common/procfs_util.h"
#include "src/tune/cgroup/overwritten_files.h"
#include "tests/tune/cgroup/cgroup_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace
{

// The directory a cgroup's file is in, as the policy looks at it before it decides.
FileIdentity DirOf(const std::string& path)
{
    FileIdentity dir;
    EXPECT_TRUE(ReadFileIdentity(DirectoryOf(path), dir)) << path;
    return dir;
}

// Writes a cgroup's file as the policy does, its directory opened while it is still `seenDir`.
bool WriteCgroupFile(OverwrittenFiles& files, const std::string& path, const std::string& list,
                     const FileIdentity& seenDir)
{
    OverwrittenFiles::CgroupDir dir;
    return OverwrittenFiles::OpenCgroupDir(DirectoryOf(path), seenDir, dir) &&
           files.WriteCgroupFile(dir, path.substr(path.rfind('/') + 1), list);
}

TaskIdentity ThisThread()
{
    TaskStat stat;
    const int tid = static_cast<int>(gettid());
    EXPECT_TRUE(GetTaskStat(tid, stat));
    return {tid, stat.startTime};
}

TEST(OverwrittenFilesTest, AFileIsPutBackAsFirstFoundWhileItHoldsTheListLastWritten)
{
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    const std::string ours = record.dir.path + "/cpus";
    const std::string theirs = record.dir.path + "/mems";
    const std::string missing = record.dir.path + "/missing";
    WriteText(ours, "0-3\n");
    WriteText(theirs, "0\n");
    OverwrittenFiles files;

    const FileIdentity dir = DirOf(ours);
    EXPECT_TRUE(WriteCgroupFile(files, ours, "4,5,", dir));
    EXPECT_TRUE(WriteCgroupFile(files, ours, "6,7,", dir));
    EXPECT_EQ(ReadFile(ours), "6,7,");
    EXPECT_TRUE(WriteCgroupFile(files, theirs, "1,", dir));
    EXPECT_FALSE(WriteCgroupFile(files, missing, "1,", dir));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(IsDir(missing) || access(missing.c_str(), F_OK) == 0) << "nothing created";
    const RecordedChange recorded = ScratchRecord::File(ours);
    EXPECT_EQ(recorded.form, ValueForm::CPU_LIST);
    EXPECT_EQ(recorded.original, "0-3");
    EXPECT_EQ(recorded.written, "6,7,");
    EXPECT_EQ(record.Paths(RecordedChange::FILE), (std::vector<std::string>{ours, theirs}));

    // The kernel shows a list in its own form; someone else writes another.
    WriteText(ours, "6-7\n");
    WriteText(theirs, "2\n");
    files.Restore();
    EXPECT_EQ(ReadFile(ours), "0-3");
    EXPECT_EQ(ReadFile(theirs), "2\n");
    EXPECT_TRUE(record.Paths(RecordedChange::FILE).empty());
    files.Restore();
    EXPECT_EQ(ReadFile(ours), "0-3") << "forgotten once put back";
}

TEST(OverwrittenFilesTest, AThreadsFileIsPutBackOnlyForTheThreadWrittenTo)
{
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    const TaskIdentity self = ThisThread();
    // The same thread id as a later thread that took it would show it.
    const TaskIdentity other{self.tid, self.startTime + 1};
    const std::string mine = record.dir.path + "/mine";
    const std::string gone = record.dir.path + "/gone";
    const std::string retaken = record.dir.path + "/retaken";
    for (const std::string& path : {mine, gone, retaken}) {
        WriteText(path, "0-1\n");
    }
    OverwrittenFiles files;

    EXPECT_TRUE(files.WriteThreadFile(mine, "2,", self));
    EXPECT_EQ(ScratchRecord::File(mine).task.tid, self.tid);
    EXPECT_EQ(ScratchRecord::File(mine).task.startTime, self.startTime);
    EXPECT_TRUE(files.WriteThreadFile(gone, "2,", other));
    // A write for another thread of the id starts from what the file holds for that thread.
    EXPECT_TRUE(files.WriteThreadFile(retaken, "2,", other));
    WriteText(retaken, "3\n");
    EXPECT_TRUE(files.WriteThreadFile(retaken, "4,", self));
    EXPECT_EQ(ScratchRecord::File(retaken).original, "3");

    files.Restore();
    EXPECT_EQ(ReadFile(mine), "0-1");
    EXPECT_EQ(ReadFile(gone), "2,") << "the thread written to is not there";
    EXPECT_EQ(ReadFile(retaken), "3");
}

// Gone are the files of ended threads, removed files and directories made again; a directory that cannot be
// looked up just now (a link loop in its place) is not gone, and its file is put back once it can be.
TEST(OverwrittenFilesTest, FilesOfEndedThreadsAndRemovedCgroupsAreForgotten)
{
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    const TaskIdentity self = ThisThread();
    const std::string live = record.dir.path + "/live";
    const std::string ended = record.dir.path + "/ended";
    const std::string removed = record.dir.path + "/removed";
    const std::string kept = record.dir.path + "/kept";
    // A file in a directory that is replaced by another of its name, as a cgroup made again.
    const std::string remadeDir = record.dir.path + "/remade";
    const std::string remade = remadeDir + "/cpus";
    const std::string hiddenDir = record.dir.path + "/hidden";
    const std::string hidden = hiddenDir + "/cpus";
    for (const std::string& dir : {remadeDir, hiddenDir}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    for (const std::string& path : {live, ended, removed, kept, remade, hidden}) {
        WriteText(path, "0\n");
    }
    OverwrittenFiles files;
    ASSERT_TRUE(files.WriteThreadFile(live, "1,", self));
    ASSERT_TRUE(files.WriteThreadFile(ended, "1,", {self.tid, self.startTime + 1}));
    for (const std::string& path : {removed, kept, remade, hidden}) {
        ASSERT_TRUE(WriteCgroupFile(files, path, "1,", DirOf(path)));
    }
    unlink(removed.c_str());
    ASSERT_EQ(rename(remadeDir.c_str(), (remadeDir + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(remadeDir.c_str(), 0755), 0);
    // Made again with the list written: not the files that were written to.
    WriteText(remade, "1,");
    ASSERT_EQ(rename(hiddenDir.c_str(), (hiddenDir + ".away").c_str()), 0);
    ASSERT_EQ(symlink("hidden", hiddenDir.c_str()), 0);

    files.ForgetGone();
    EXPECT_EQ(record.Paths(RecordedChange::FILE), (std::vector<std::string>{live, kept, hidden}));
    WriteText(removed, "1,");
    ASSERT_EQ(unlink(hiddenDir.c_str()), 0);
    ASSERT_EQ(rename((hiddenDir + ".away").c_str(), hiddenDir.c_str()), 0);
    files.Restore();
    EXPECT_EQ(ReadFile(live), "0");
    EXPECT_EQ(ReadFile(kept), "0");
    EXPECT_EQ(ReadFile(hidden), "0");
    EXPECT_EQ(ReadFile(removed), "1,");
    EXPECT_EQ(ReadFile(remade), "1,");
}

// Two containers are written to, removed and started again under their ids: one with a narrower list, which
// is written to again, and one holding the list written, which is not. Each keeps its own list, in the record
// a start after a crash puts back and at the exit.
TEST(OverwrittenFilesCgroupTest, ACgroupMadeAgainUnderItsNameIsPutBackToItsOwnListNeverTheRemovedOnes)
{
    if (qx::sim::CurrentCpusetMode() == qx::sim::CpusetMode::NONE) {
        GTEST_SKIP() << "needs the simulated machine's cpuset hierarchy (sim-machine --cpuset)";
    }
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    const std::string all = CgroupText("cpuset.cpus");
    const std::string mems = CgroupText("cpuset.mems");
    TestCgroup parent("docker", all, mems);
    const std::string narrowed = "docker/" + ContainerId(60);
    const std::string same = "docker/" + ContainerId(61);
    const std::string narrowedCpus = CPUSET_DIR + narrowed + "/cpuset.cpus";
    const std::string sameCpus = CPUSET_DIR + same + "/cpuset.cpus";
    std::optional<TestCgroup> first(std::in_place, narrowed, all, mems);
    std::optional<TestCgroup> second(std::in_place, same, all, mems);
    ASSERT_TRUE(parent.ok && first->ok && second->ok);
    OverwrittenFiles files;
    const FileIdentity firstDir = DirOf(narrowedCpus);
    ASSERT_TRUE(WriteCgroupFile(files, narrowedCpus, "1,", firstDir));
    ASSERT_TRUE(WriteCgroupFile(files, sameCpus, "1,", DirOf(sameCpus)));

    first.reset();
    second.reset();
    first.emplace(narrowed, "0", mems);
    second.emplace(same, "1", mems);
    ASSERT_TRUE(first->ok && second->ok);
    // Decided for the removed one: not written into the new one.
    EXPECT_FALSE(WriteCgroupFile(files, narrowedCpus, "1,", firstDir));
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(CgroupText(narrowed + "/cpuset.cpus"), "0");
    ASSERT_TRUE(WriteCgroupFile(files, narrowedCpus, "1,", DirOf(narrowedCpus)));
    EXPECT_EQ(ScratchRecord::File(narrowedCpus).original, "0");
    EXPECT_EQ(ScratchRecord::File(narrowedCpus).written, "1,");

    files.Restore();
    EXPECT_EQ(CgroupText(narrowed + "/cpuset.cpus"), "0");
    EXPECT_EQ(CgroupText(same + "/cpuset.cpus"), "1");
    EXPECT_TRUE(record.Paths(RecordedChange::FILE).empty());
}

} // namespace
