// The values the cgroup policy overwrites outside its cgroups, on scratch files standing for a container's
// lists: kept as found, recorded, and put back only where the policy's value still stands. And on the
// simulated machine's cpuset hierarchy, containers' cgroups removed and made again under their names, and
// the preferred CPU sets it serves for this process's own threads.
#include "src/common/procfs_util.h"
#include "src/tune/cgroup/overwritten_files.h"
#include "tests/tune/cgroup/cgroup_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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
           files.WriteCgroupFile(dir, FileNameOf(path), list);
}

// This thread's identity, read by its path under the process (an emulator may answer "/proc/<pid>/stat" of its
// own process with values of its own).
TaskIdentity ThisThread()
{
    TaskStat stat;
    const int tid = static_cast<int>(gettid());
    EXPECT_TRUE(GetThreadStat(getpid(), tid, stat));
    return {tid, stat.startTime};
}

const std::string PREFERRED = "preferred_cpuset";

// A thread of this process that waits until the object goes, or until End.
class LiveThread
{
public:
    LiveThread()
        : thread([this] {
              std::unique_lock<std::mutex> guard(lock);
              tid = static_cast<int>(gettid());
              changed.notify_all();
              changed.wait(guard, [this] { return ending; });
          })
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return tid != 0; });
    }
    ~LiveThread() { End(); }
    LiveThread(const LiveThread&) = delete;
    LiveThread& operator=(const LiveThread&) = delete;

    // Ends the thread, and waits until /proc no longer lists it.
    void End()
    {
        if (!thread.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            ending = true;
        }
        changed.notify_all();
        thread.join();
        const std::string dir = "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid);
        EXPECT_TRUE(WaitFor([&] { return access(dir.c_str(), F_OK) != 0; }));
    }

    int tid = 0;

private:
    std::mutex lock;
    std::condition_variable changed;
    bool ending = false;
    std::thread thread;
};

// Opens the directory of a thread of this process as the policy does.
void OpenThread(int tid, OverwrittenFiles::ThreadDir& dir)
{
    EXPECT_TRUE(OverwrittenFiles::OpenThreadDir(getpid(), tid, dir)) << tid;
}

// The preferred CPU set the simulated machine serves for a thread of this process.
std::string PreferredSet(int tid)
{
    return qx::sim::PreferredCpusetFile(getpid(), tid);
}

// Writes `list` as the preferred CPU set of a thread that then ends, its set holding `found` before; the path
// of the set.
std::string WriteForAThreadThatEnds(OverwrittenFiles& files, const std::string& found, const std::string& list)
{
    LiveThread ending;
    const std::string set = PreferredSet(ending.tid);
    WriteText(set, found);
    OverwrittenFiles::ThreadDir dir;
    OpenThread(ending.tid, dir);
    EXPECT_TRUE(files.WriteThreadFile(dir, PREFERRED, list));
    return set;
}

#define QX_REQUIRE_PREFERRED_CPUSET()                                                                                  \
    do {                                                                                                               \
        if (qx::sim::PreferredCpusetFile(1, 1).empty()) {                                                              \
            GTEST_SKIP() << "needs the simulated machine's preferred CPU sets (sim-machine --preferred-cpuset)";       \
        }                                                                                                              \
    } while (0)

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

// A list written again is written again, over whatever someone else put there since, but the record holds that
// write already: it gains no line. A new list is one line, with the value first found and the directory.
TEST(OverwrittenFilesTest, AListWrittenAgainIsWrittenAndAddsNothingToTheRecord)
{
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    const std::string changes = record.dir.path + "/changes";
    const std::string cpus = record.dir.path + "/cpus";
    WriteText(cpus, "0-7\n");
    OverwrittenFiles files;
    const FileIdentity dir = DirOf(cpus);
    ASSERT_TRUE(WriteCgroupFile(files, cpus, "0,1,", dir));
    const std::string recorded = ReadFile(changes);

    WriteText(cpus, "2-3\n");
    EXPECT_TRUE(WriteCgroupFile(files, cpus, "0,1,", dir));
    EXPECT_EQ(ReadFile(cpus), "0,1,");
    EXPECT_EQ(ReadFile(changes), recorded);

    EXPECT_TRUE(WriteCgroupFile(files, cpus, "2,3,", dir));
    EXPECT_EQ(ReadFile(cpus), "2,3,");
    EXPECT_EQ(ReadFile(changes), recorded + "f\tlist\t0\t0\t" + cpus + "\t0-7\t2,3,\t" + std::to_string(dir.device) +
                                     ":" + std::to_string(dir.inode) + "\n");
    files.Restore();
    EXPECT_EQ(ReadFile(cpus), "0-7");
}

// A list whose value found holds a control byte, which the change record cannot carry, is not written: no start
// after a crash could put that value back. Nor is anything recorded or put back at the exit.
TEST(OverwrittenFilesTest, AListWhoseValueFoundHoldsAControlByteIsNotWritten)
{
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    const std::string cpus = record.dir.path + "/cpus";
    WriteText(cpus, "0-3\x1b[2J\n");
    OverwrittenFiles files;
    errno = 0;
    EXPECT_FALSE(WriteCgroupFile(files, cpus, "1,", DirOf(cpus)));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ReadFile(cpus), "0-3\x1b[2J\n");
    EXPECT_TRUE(record.Paths(RecordedChange::FILE).empty());
    files.Restore();
    EXPECT_EQ(ReadFile(cpus), "0-3\x1b[2J\n");
}

// A thread's file is written through the thread's directory, and put back only while the thread whose start
// time was read through it runs: a thread that ended keeps nothing, and the same id with another start time
// (as a later thread that took it would show it) is another thread, whose file starts from what it holds.
TEST(OverwrittenFilesThreadTest, AThreadsFileIsPutBackOnlyForTheThreadWrittenTo)
{
    QX_REQUIRE_PREFERRED_CPUSET();
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    LiveThread retakenThread;
    OverwrittenFiles::ThreadDir self;
    OpenThread(static_cast<int>(gettid()), self);
    EXPECT_EQ(self.task.tid, ThisThread().tid);
    EXPECT_EQ(self.task.startTime, ThisThread().startTime);
    OverwrittenFiles::ThreadDir retaken;
    OpenThread(retakenThread.tid, retaken);
    OverwrittenFiles::ThreadDir other;
    other.path = retaken.path;
    other.fd.Reset(open(retaken.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    other.task = {retaken.task.tid, retaken.task.startTime + 1};
    const std::string mine = PreferredSet(self.task.tid);
    const std::string retakenSet = PreferredSet(retaken.task.tid);
    WriteText(mine, "0-1\n");
    WriteText(retakenSet, "0-1\n");
    OverwrittenFiles files;

    EXPECT_TRUE(files.WriteThreadFile(self, PREFERRED, "2,"));
    const RecordedChange recorded = ScratchRecord::File(self.path + "/" + PREFERRED);
    EXPECT_EQ(recorded.task.tid, self.task.tid);
    EXPECT_EQ(recorded.task.startTime, self.task.startTime);
    EXPECT_EQ(recorded.original, "0-1");
    const std::string gone = WriteForAThreadThatEnds(files, "0-1\n", "2,");
    // A write for another thread of the id starts from what the file holds for that thread.
    EXPECT_TRUE(files.WriteThreadFile(other, PREFERRED, "2,"));
    WriteText(retakenSet, "3\n");
    EXPECT_TRUE(files.WriteThreadFile(retaken, PREFERRED, "4,"));
    EXPECT_EQ(ScratchRecord::File(retaken.path + "/" + PREFERRED).original, "3");

    files.Restore();
    EXPECT_EQ(ReadFile(mine), "0-1");
    EXPECT_EQ(ReadFile(gone), "2,") << "the thread written to is not there";
    EXPECT_EQ(ReadFile(retakenSet), "3");
    EXPECT_TRUE(record.Paths(RecordedChange::FILE).empty());
}

// The directory opened for a thread serves that thread alone: once it has ended, a write through it fails and
// nothing is written or recorded, whatever thread the id names next.
TEST(OverwrittenFilesThreadTest, TheDirectoryOfAnEndedThreadServesNoWrite)
{
    QX_REQUIRE_PREFERRED_CPUSET();
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    OverwrittenFiles files;
    OverwrittenFiles::ThreadDir dir;
    {
        LiveThread ended;
        OpenThread(ended.tid, dir);
    }
    ASSERT_GE(dir.fd.Get(), 0);
    EXPECT_FALSE(files.WriteThreadFile(dir, PREFERRED, "2,"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(access(PreferredSet(dir.task.tid).c_str(), F_OK), 0) << "no file served for it";
    EXPECT_TRUE(record.Paths(RecordedChange::FILE).empty());
    OverwrittenFiles::ThreadDir missing;
    EXPECT_FALSE(OverwrittenFiles::OpenThreadDir(getpid(), dir.task.tid, missing));
    EXPECT_EQ(errno, ENOENT);
}

// Gone are the files of ended threads; the file of a thread that runs is kept and put back.
TEST(OverwrittenFilesThreadTest, FilesOfEndedThreadsAreForgotten)
{
    QX_REQUIRE_PREFERRED_CPUSET();
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    OverwrittenFiles::ThreadDir self;
    OpenThread(static_cast<int>(gettid()), self);
    const std::string live = PreferredSet(self.task.tid);
    WriteText(live, "0\n");
    OverwrittenFiles files;
    ASSERT_TRUE(files.WriteThreadFile(self, PREFERRED, "1,"));
    const std::string ended = WriteForAThreadThatEnds(files, "0\n", "1,");

    files.ForgetGone();
    EXPECT_EQ(record.Paths(RecordedChange::FILE), std::vector<std::string>{self.path + "/" + PREFERRED});
    files.Restore();
    EXPECT_EQ(ReadFile(live), "0");
    EXPECT_EQ(ReadFile(ended), "1,");
}

// Gone are removed files and directories made again; a directory that cannot be looked up just now (a link
// loop in its place) is not gone, and its file is put back once it can be.
TEST(OverwrittenFilesTest, FilesOfRemovedCgroupsAreForgotten)
{
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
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
    for (const std::string& path : {removed, kept, remade, hidden}) {
        WriteText(path, "0\n");
    }
    OverwrittenFiles files;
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
    EXPECT_EQ(record.Paths(RecordedChange::FILE), (std::vector<std::string>{kept, hidden}));
    WriteText(removed, "1,");
    ASSERT_EQ(unlink(hiddenDir.c_str()), 0);
    ASSERT_EQ(rename((hiddenDir + ".away").c_str(), hiddenDir.c_str()), 0);
    files.Restore();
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
