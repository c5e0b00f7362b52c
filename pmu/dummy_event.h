// Fork following for a counting task: each process the task named is watched with a software dummy
// perf event that reports its task events; the threads and processes it creates are attached to every
// event list of the task while they live. Two threads of its own do this while the task is open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <linux/perf_event.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pmu/evt_list.h"

namespace SORVANT_PMU
{

// A disabled software dummy event that reports the task events (forks, exits) of user space, each
// record stamped with its time.
perf_event_attr TaskDummyAttr();

// What attaching one forked thread to one event list needs.
struct DummyContext {
    std::shared_ptr<EvtList> evtList;
    int pid;
    bool groupEnable;
    std::shared_ptr<EvtList> evtLeader; // empty when the list joins no group
};

class DummyEventStrategy
{
public:
    virtual ~DummyEventStrategy() = default;
    virtual void DoHandler(DummyContext& ctx, bool groupEnable, const std::shared_ptr<EvtList>& evtLeader) = 0;
};

class ProcessForkStrategy : public DummyEventStrategy
{
public:
    void DoHandler(DummyContext& ctx, bool groupEnable, const std::shared_ptr<EvtList>& evtLeader) override;
};

class DummyEvent
{
public:
    // `evtList` is the task's vector of event lists: it must outlive this object, so a task that is
    // closed destroys its DummyEvent before it releases its lists.
    DummyEvent(std::vector<std::shared_ptr<EvtList>>* evtList, std::vector<int> pids,
               std::shared_ptr<EventGroupMap> groupInfo);
    // Stops and joins both threads, then releases the dummy events.
    ~DummyEvent();
    DummyEvent(const DummyEvent&) = delete;
    DummyEvent& operator=(const DummyEvent&) = delete;

    // Watches every named pid, then starts the ring reader and the attaching thread. The pids are
    // watched before this returns, so no thread they create from then on is missed.
    void ObserverForkThread();
    // Watches `pid`; a pid whose event cannot be opened, enabled or mapped stays unwatched.
    void InitDummy(int pid);
    // One pass over every ring; when nothing is watched any more, both threads end.
    void HandleDummyData();
    void ParseDummyData(void* ring, int pid);
    // Drops the events of the watched processes that ended in this pass.
    void ClearExitProcess();
    // Whether `list` joins its group when a thread is attached, and the group's leader list then.
    static std::pair<bool, std::shared_ptr<EvtList>> GetEvtGroupState(int groupNo, const std::shared_ptr<EvtList>& list,
                                                                      const std::shared_ptr<EventGroupMap>& groupInfo);

    // False once every watched process has ended (or the object is being destroyed).
    bool IsRunning() const { return running.load(std::memory_order_acquire); }

    // The members are public for the task's owner: `dummyMap` and `exitPids` belong to the ring
    // reader while it runs, `forkPids` is shared under `forkMutex`.
    std::thread dummyThread;
    std::thread forkThread;
    std::atomic<bool> running{true};
    std::atomic<bool> closing{false};
    std::vector<std::shared_ptr<EvtList>>* evtList;
    std::vector<int> pids;
    std::shared_ptr<EventGroupMap> groupInfo;
    std::vector<int> exitPids;
    std::unordered_map<int, std::pair<int, void*>> dummyMap;
    std::mutex forkMutex;
    std::condition_variable forkReady;
    std::deque<int> forkPids;
    int wakeFd = -1;

private:
    void DummyLoop();
    void ForkLoop();
    // Sleeps until a watched ring has records, a watched process ends or the object is destroyed.
    void WaitForRecords();
};

} // namespace SORVANT_PMU
