/*
 * Parses the kernel's CPU lists and keeps a container's cpuset state from one tune period to the
 * next. ReadCpuset reads cpuset.cpus and cpuset.mems from the container's cgroup directory, marks
 * a cgroup that is still being set up, and hands a parsed list to UpdateCpus. UpdateCpus decides
 * whether a user limited the container and whether it sits on exactly one node. CheckRecreated
 * runs before ReadCpuset in each period and clears the placement state when the directory is a new
 * one. Repeated warnings are held back through cpusetProblemSaid and modifyFailureSaid, which are
 * reset once a read or a write succeeds.
 */
#include "src/tune/cgroup/docker_info.h"

#include "src/common/util.h"
#include "src/tune/cgroup/cgroup.h"

#include <climits>

namespace
{

// A CPU number: decimal digits only, below the limit.
bool ParseCpu(const std::string& text, int cpuLimit, int& cpu)
{
    // Allowing no more digits than INT_MAX has (ten) keeps the long long accumulation below
    // overflow.
    if (text.empty() || text.size() > std::to_string(INT_MAX).size()) {
        return false;
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    // Any number reaching the limit is refused, so the cast below stays within int.
    if (value >= cpuLimit) {
        return false;
    }
    cpu = static_cast<int>(value);
    return true;
}

} // namespace

bool ParseCpuList(const std::string& text, int cpuLimit, std::vector<int>& cpus)
{
    std::vector<int> parsed;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        // A trailing comma moves start to the end and ends the loop, so "0-3," parses; an empty
        // piece between commas fails in ParseCpu.
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? text.size() : comma + 1;
        const size_t dash = piece.find('-');
        int first = 0;
        int last = 0;
        if (dash == std::string::npos) {
            if (!ParseCpu(piece, cpuLimit, first)) {
                return false;
            }
            last = first;
        } else if (!ParseCpu(piece.substr(0, dash), cpuLimit, first) ||
                   !ParseCpu(piece.substr(dash + 1), cpuLimit, last)) {
            return false;
        }
        // With first above last ("5-3") the loop runs zero times and adds nothing.
        for (int cpu = first; cpu <= last; ++cpu) {
            // This bounds repeats too: with a limit of 4, "0-3,0" fails on its fifth entry.
            if (parsed.size() >= static_cast<size_t>(cpuLimit)) {
                return false;
            }
            parsed.push_back(cpu);
        }
    }
    // The swap leaves cpus unchanged on any failure above.
    cpus.swap(parsed);
    return true;
}

void DockerInfo::AddProcessGroup(const ProcessGroup& group)
{
    processGroups.push_back(group);
    load += group.load;
    memory += group.memory;
}

void DockerInfo::Reset()
{
    processGroups.clear();
    cpus.clear();
    cpusText.clear();
    memsText.clear();
    load = 0;
    memory = 0;
    settingUp = false;
}

void DockerInfo::UpdateCpus(const std::vector<int>& newCpus, const TuneNumaInfo& info)
{
    cpus = newCpus;
    // This is set only while the policy has never placed the container, and is never cleared here.
    if (cpus.size() < static_cast<size_t>(info.cpuNum) && !assigned) {
        userLimited = true;
    }
    if (cpus.empty()) {
        return;
    }
    const int node = info.NodeOfCpu(cpus.front());
    for (int cpu : cpus) {
        if (info.NodeOfCpu(cpu) != node) {
            return;
        }
    }
    // For example, with 8 CPUs and 2 nodes, four CPUs all on node 1 set cgroupIdx to 1, the index
    // of that node's unit.
    if (node >= 0 && cpus.size() * static_cast<size_t>(info.numaNum) == static_cast<size_t>(info.cpuNum)) {
        cgroupIdx = node;
    }
}

std::string DockerCgroup(const std::string& id)
{
    return "docker/" + id;
}

std::string DockerCgroupDir(const std::string& id)
{
    return CPUSET_ROOT + DockerCgroup(id);
}

void DockerInfo::SayCpusetProblem(const Log& log, const std::string& text, const std::string& word)
{
    auto problem = std::make_pair(text, word);
    // The pair is stored even when it matches, so one warning covers a problem that lasts.
    if (cpusetProblemSaid != problem) {
        log.logFunc(LOG_LEVEL_WARN, text);
    }
    cpusetProblemSaid = std::move(problem);
}

void DockerInfo::ReadCpuset(const TuneNumaInfo& info, const Log& log)
{
    const std::string dir = DockerCgroupDir(id);
    const std::string path = dir + "/cpuset.cpus";
    cpusText.clear();
    memsText.clear();
    std::string word;
    if (!ReadStrFromFile(path, word)) {
        // An empty word makes repeated read failures compare equal.
        SayCpusetProblem(log, "Failed to read cpuset.cpus from " + path, "");
        return;
    }
    cpusText = word;
    // A cgroup is made with both lists empty. Read before its maker set both, the lists say nothing of where
    // the maker wants the container, and what stands in them is not the container's own to put back.
    const bool memsRead = ReadStrFromFile(dir + "/cpuset.mems", memsText);
    // A mems file that cannot be read does not count as set up empty.
    settingUp = word.empty() || (memsRead && memsText.empty());
    if (settingUp) {
        cpusetProblemSaid.reset();
        return;
    }
    std::vector<int> list;
    if (!ParseCpuList(word, info.cpuNum, list)) {
        SayCpusetProblem(log, "Failed to parse cpuset.cpus from " + path, word);
        return;
    }
    cpusetProblemSaid.reset();
    UpdateCpus(list, info);
}

bool DockerInfo::IsModifyFailureToSay(const WriteOutcome& outcome)
{
    if (outcome.kind == WriteOutcome::RECORD_REFUSAL_SAID) {
        // The record speaks for the refusal, and says it again once the value it refused is another: this failure
        // is said with it then.
        modifyFailureSaid.reset();
        return false;
    }
    ListsAndPlace now{cpusText, memsText, cgroupIdx};
    const bool said = modifyFailureSaid == now;
    modifyFailureSaid = std::move(now);
    return !said;
}

bool DockerInfo::IsGone() const
{
    return !IsDirectoryExists(DockerCgroupDir(id));
}

bool DockerInfo::CheckRecreated()
{
    FileIdentity now;
    if (!ReadFileIdentity(DockerCgroupDir(id), now)) {
        return false;
    }
    // The first look only records the identity and is never a recreation.
    const bool recreated = cgroupDir.has_value() && *cgroupDir != now;
    cgroupDir = now;
    if (recreated) {
        assigned = false;
        userLimited = false;
        cgroupIdx = -1;
        cpusetProblemSaid.reset();
        modifyFailureSaid.reset();
    }
    return recreated;
}
