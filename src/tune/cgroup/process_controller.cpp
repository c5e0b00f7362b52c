/*
 * Turns the cycle samples collected between two tune periods into process records and process
 * groups. Init must come first: it sets the configuration, the name-to-group map and the log.
 * UpdateProcessData then adds each collection's sample periods per pid and per thread, plus the
 * collection milliseconds. ProcessDataHandle runs InitializeProcessUnits, which turns the sums
 * into rates, reads /proc for each process and drops the filtered ones, and then
 * InitializeProcessGroups. That second step sizes the groups from the groupNum the first step
 * sets, so the two must run in that order. Reset clears the samples and groups for the next
 * period.
 */
#include "src/tune/cgroup/process_controller.h"

#include "src/common/procfs_util.h"
#include "src/common/regular_file.h"
#include "src/common/util.h"
#include "src/tune/tune_numa_info.h"

#include <iterator>
#include <sstream>

namespace
{

const char* const DOCKER_MARKER = "docker/";
const double MS_PER_SECOND = 1000.0;

bool IsTraceOn()
{
    return LoggerCtl::GetInstance()->level.load() <= LOG_LEVEL_TRACE;
}

// The text of /proc/<pid>/cgroup; false when it cannot be read.
bool ReadCgroupFile(int pid, std::string& text)
{
    RegularFileStream file("/proc/" + std::to_string(pid) + "/cgroup");
    if (!file.IsOpen()) {
        return false;
    }
    // The stream iterators read the whole file; only bad() counts as a read failure, since
    // reaching the end sets eof and fail as usual.
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

} // namespace

bool ParseCpusetCgroup(std::istream& cgroupFile, std::string& cgroup)
{
    // "<hierarchy id>:<controllers>:<cgroup>"; the cgroup may hold ':' itself.
    std::string line;
    while (std::getline(cgroupFile, line)) {
        const size_t first = line.find(':');
        // A line with no ':' at all also ends with second at npos and is skipped. For
        // "4:cpuset,cpu:/docker/abc", the controllers are "cpuset,cpu" and the cgroup is
        // "/docker/abc". A cgroup v2 line "0::/x" has no controllers, so it never matches.
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        std::istringstream controllers(line.substr(first + 1, second - first - 1));
        for (std::string controller; std::getline(controllers, controller, ',');) {
            if (controller == "cpuset") {
                cgroup = line.substr(second + 1);
                return true;
            }
        }
    }
    return false;
}

bool CpusetCgroupOf(int pid, std::string& cgroup)
{
    std::string text;
    if (!ReadCgroupFile(pid, text)) {
        return false;
    }
    std::istringstream lines(text);
    return ParseCpusetCgroup(lines, cgroup);
}

bool IsSafeContainerId(const std::string& id)
{
    // "." and ".." pass the character check below, so they are refused here.
    if (id.empty() || id == "." || id == "..") {
        return false;
    }
    for (char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

std::string ParseDockerId(std::istream& cgroupFile, bool& unsafe)
{
    unsafe = false;
    std::string line;
    while (std::getline(cgroupFile, line)) {
        size_t at = line.find(DOCKER_MARKER);
        if (at == std::string::npos) {
            continue;
        }
        // Only the first line holding the marker counts. For "5:cpuset:/docker/abc123" the id is
        // "abc123"; an empty rest gives "" without setting unsafe.
        std::string id = line.substr(at + std::char_traits<char>::length(DOCKER_MARKER));
        if (id.empty()) {
            return "";
        }
        // The id names the container's directory under the cpuset hierarchy, so it must stay one component
        // there: a nested cgroup or a "..", whoever named it, must not lead the policy elsewhere.
        if (!IsSafeContainerId(id)) {
            unsafe = true;
            return "";
        }
        return id;
    }
    return "";
}

void ProcessController::Init(const Conf& newConf)
{
    conf = newConf;
    collectTime = 0;
    processUnits.clear();
    groupIds.clear();
    int index = 0;
    // A name listed in several groups ends up with the index of the last one. configGroupNum is
    // the number of configured groups, so unconfigured ids start right after them.
    for (const auto& names : conf.group) {
        for (const auto& name : names) {
            groupIds[name] = index;
        }
        ++index;
    }
    configGroupNum = index;
    log = LoggerCtl::GetInstance()->GetLog(LOG_TYPE_TUNE);
}

void ProcessController::UpdateProcessData(const PmuData* data, int count, int intervalMs)
{
    // A controller whose policy never started has no log to write to.
    const bool trace = IsTraceOn() && log.logFunc;
    for (int i = 0; data != nullptr && i < count; ++i) {
        const PmuData& record = data[i];
        if (record.pid <= 0) {
            continue;
        }
        const double period = static_cast<double>(record.period);
        ProcessUnit& unit = processUnits[record.pid];
        unit.load += period;
        // A thread id names a /proc path later on; only a real one is kept.
        if (record.tid > 0) {
            unit.threadPeriods[record.tid] += period;
        }
        if (trace) {
            log.logFunc(LOG_LEVEL_TRACE, "Update process pid " + std::to_string(record.pid) + " period " +
                                             std::to_string(record.period));
        }
    }
    // A zero or negative interval adds samples but no time.
    if (intervalMs > 0) {
        collectTime += static_cast<uint64_t>(intervalMs);
    }
}

void ProcessController::ProcessDataHandle()
{
    InitializeProcessUnits();
    InitializeProcessGroups();
}

void ProcessController::InitializeProcessUnits()
{
    const int numaNum = TuneNumaInfo::GetInstance()->numaNum;
    const uint64_t pageKb = static_cast<uint64_t>(GetPageSizeKb());
    // Unconfigured processes take the next ids in ascending pid order, the map's order. With 2
    // configured groups and unconfigured pids 300 and 500, they get ids 2 and 3.
    int counter = configGroupNum;
    std::set<int> memoryFailing;
    for (auto entry = processUnits.begin(); entry != processUnits.end();) {
        const int pid = entry->first;
        ProcessUnit& unit = entry->second;
        unit.pid = pid;
        unit.comm = ProcfsGetComm(pid);
        unit.cmdline = GetCmdline(pid);
        unit.procConf = conf.GetProcConf(unit.comm, unit.cmdline);
        unit.memory = 0;
        unit.numaMemory.clear();
        // Without collection time there is no rate: the samples of such a period count as no load.
        unit.load = collectTime > 0 ? unit.load * MS_PER_SECOND / static_cast<double>(collectTime) : 0;

        const std::string who = "Process " + unit.comm + " pid " + std::to_string(pid);
        if (!unit.procConf.needTune || !IsDirectoryExists("/proc/" + std::to_string(pid))) {
            log.logFunc(LOG_LEVEL_TRACE, who + " filtered by white/black list");
            entry = processUnits.erase(entry);
            continue;
        }
        // Read only for the processes the lists keep.
        bool unsafeId = false;
        std::string cgroups;
        unit.dockerId.clear();
        unit.cpusetCgroup.clear();
        if (ReadCgroupFile(pid, cgroups)) {
            std::istringstream lines(cgroups);
            unit.dockerId = ParseDockerId(lines, unsafeId);
            // The first parse reads to the end and sets eof and fail. Clearing them lets seekg
            // rewind, so the cpuset parse reads the same text from its start.
            lines.clear();
            lines.seekg(0);
            ParseCpusetCgroup(lines, unit.cpusetCgroup);
        }
        if (unsafeId) {
            // Its container cannot be named safely, and moving it out of that container would be worse.
            log.logFunc(LOG_LEVEL_DEBUG, who + " has an unusable container id, skipped");
            entry = processUnits.erase(entry);
            continue;
        }

        auto configured = groupIds.find(unit.comm);
        unit.groupId = configured != groupIds.end() ? configured->second : counter++;

        std::vector<unsigned> pages;
        if (!ProcessGetMemDistribution(pid, pages, numaNum)) {
            // memoryFailing is rebuilt every period and swapped in at the end. A pid is warned
            // about once while it keeps failing, and again only after it has read once in between.
            if (memoryFailuresSaid.count(pid) == 0) {
                log.logFunc(LOG_LEVEL_WARN, "Get memory failed for pid " + std::to_string(pid));
            }
            memoryFailing.insert(pid);
        }
        for (unsigned count : pages) {
            // The unsigned page count is promoted to 64 bits before the multiply: 1000 pages of 4
            // KB give 4000 KB.
            const uint64_t kb = count * pageKb;
            unit.numaMemory.push_back(kb);
            unit.memory += kb;
        }
        ++entry;
    }
    memoryFailuresSaid.swap(memoryFailing);
    groupNum = static_cast<uint64_t>(counter);
}

void ProcessController::InitializeProcessGroups()
{
    // Configured groups get a slot even when none of their processes ran. Reset empties the
    // vector, so after it every group starts empty.
    processGroups.resize(groupNum);
    for (const auto& entry : processUnits) {
        const ProcessUnit& unit = entry.second;
        if (unit.groupId < 0 || static_cast<uint64_t>(unit.groupId) >= processGroups.size()) {
            continue;
        }
        ProcessGroup& group = processGroups[unit.groupId];
        // The group holds a copy of the unit, in ascending pid order.
        group.processes.push_back(unit);
        group.load += unit.load;
        group.memory += unit.memory;
    }
}

void ProcessController::Reset()
{
    // groupIds, conf and memoryFailuresSaid stay as they are across periods; only Init replaces
    // the first two.
    processUnits.clear();
    processGroups.clear();
    groupNum = 0;
    collectTime = 0;
}
