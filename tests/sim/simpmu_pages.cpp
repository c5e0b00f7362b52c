/*
 * Simulates how a NUMA kernel places the pages of processes on the nodes of the current simulated
 * machine, and answers move_pages and numa_maps from that placement. PageTable keeps, for each
 * process, a NodeRanges map of address ranges placed on nodes, and a rule (one node, or stripes
 * across nodes) for every page never placed. It also keeps per-node free memory, mirrored into
 * each node's meminfo file. PageTable reads the machine lazily before most answers; Place and Move
 * change the ranges and bump generation_. MovePages checks injected faults, flags, the task and
 * its cpuset before Move walks the pages against the real process's maps and pagemap. The free
 * functions at the end reach the kernel's PageTable only under the simulation's lock, through
 * Locked.
 */
#include "tests/sim/simpmu_pages.h"

#include "src/common/unique_fd.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/simcgroup.h"
#include "tests/sim/simpmu_kernel.h"

#include <fcntl.h>
#include <numaif.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace simpmu
{

namespace
{

// Record keeps at most this many calls, dropping the oldest first.
constexpr size_t MAX_CALLS = 4096;
// Bit 63 of a /proc/<pid>/pagemap entry, set when the page is present in memory.
constexpr uint64_t PRESENT = 1ULL << 63;

uint64_t PageSize()
{
    // Read once; later calls return the cached value.
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

uint64_t PageKb()
{
    // The floor of 1 keeps a page size below 1 KiB from costing 0 kB in Move; with 4096-byte pages
    // this gives 4.
    return std::max<uint64_t>(PageSize() / 1024, 1);
}

uint64_t PageOf(uint64_t address)
{
    // Clears the offset bits, assuming a power-of-two page size: with 4 KiB pages, 0x12345 gives
    // 0x12000.
    return address & ~(PageSize() - 1);
}

// [start, start + length) rounded out to whole pages, the end kept from wrapping.
std::pair<uint64_t, uint64_t> PageSpan(uint64_t start, uint64_t length)
{
    // Example with 4 KiB pages: start 0x1010, length 0x2000 gives end 0x3010, lastPage 0x3000,
    // rounded up to {0x1000, 0x4000}. Near the top of the address space, rounding up would wrap to
    // 0, so the last partial page is left out instead.
    const uint64_t end = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    const uint64_t lastPage = PageOf(end);
    const bool roundUp = lastPage != end && lastPage <= UINT64_MAX - PageSize();
    return {PageOf(start), roundUp ? lastPage + PageSize() : lastPage};
}

// An unsigned number in a text at `at`, in the given base; false when none is there.
bool NumberAt(const std::string& text, size_t& at, int base, uint64_t& value)
{
    const char* begin = text.c_str() + at;
    char* end = nullptr;
    // strtoull sets errno only on overflow (ERANGE), so a stale errno from an earlier call would
    // otherwise reject a good number.
    errno = 0;
    value = std::strtoull(begin, &end, base);
    if (end == begin || errno != 0) {
        return false;
    }
    at += static_cast<size_t>(end - begin);
    return true;
}

// The process a pid belongs to, from the Tgid line of its status file (a thread id names its
// process, as in the kernel); -1 when there is no such task.
int ThreadGroupOf(int pid)
{
    // As in move_pages, pid 0 names the calling process.
    if (pid == 0) {
        return static_cast<int>(getpid());
    }
    std::string status;
    if (pid < 0 || !ReadRealFile("/proc/" + std::to_string(pid) + "/status", status)) {
        return -1;
    }
    // The leading newline anchors the match to a line start; 6 is the length of "\nTgid:".
    const size_t line = status.find("\nTgid:");
    if (line == std::string::npos) {
        return -1;
    }
    size_t at = status.find_first_not_of(" \t", line + 6);
    uint64_t tgid = 0;
    // Zero and values above INT32_MAX are refused, so the cast below keeps the number intact.
    if (at == std::string::npos || !NumberAt(status, at, 10, tgid) || tgid == 0 || tgid > INT32_MAX) {
        return -1;
    }
    return static_cast<int>(tgid);
}

// Start and end of every mapping of a maps file, in file (address) order.
std::vector<std::pair<uint64_t, uint64_t>> MappingsOf(const std::string& maps)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        size_t at = 0;
        uint64_t start = 0;
        uint64_t end = 0;
        // Lines that do not start with "<hex>-" are skipped rather than failing the whole file.
        if (!NumberAt(line, at, 16, start) || at >= line.size() || line[at] != '-') {
            continue;
        }
        ++at;
        // Empty or inverted ranges are dropped.
        if (NumberAt(line, at, 16, end) && start < end) {
            ranges.emplace_back(start, end);
        }
    }
    // Sorted by start so AddressSpace::Mapped can binary-search.
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// What the kernel looks up for each page of one call: the mappings of the process, and whether a
// page is present (its pagemap entry).
class AddressSpace
{
public:
    // A maps file that cannot be read leaves no mappings, so every address of the call counts as
    // unmapped (-EFAULT in Move).
    explicit AddressSpace(int tgid) : tgid_(tgid)
    {
        std::string maps;
        if (ReadRealFile("/proc/" + std::to_string(tgid) + "/maps", maps)) {
            mappings_ = MappingsOf(maps);
        }
    }
    ~AddressSpace()
    {
        if (pagemap_ >= 0) {
            Real().close(pagemap_);
        }
    }
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    bool Mapped(uint64_t address) const
    {
        // upper_bound with (address, UINT64_MAX) finds the first mapping starting above address,
        // so only the one before can hold it. With [0x1000,0x3000) and [0x5000,0x6000), 0x2000 is
        // mapped and 0x4000 is not.
        auto next = std::upper_bound(mappings_.begin(), mappings_.end(), std::make_pair(address, UINT64_MAX));
        return next != mappings_.begin() && address < std::prev(next)->second;
    }

    // Present in memory; a page whose entry cannot be read counts as present.
    bool Present(uint64_t page)
    {
        // Opened at the first page that needs it, and only once: after a failed open, every page
        // of the call counts as present.
        if (!pagemapOpened_) {
            pagemapOpened_ = true;
            pagemap_ = Real().open(("/proc/" + std::to_string(tgid_) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        }
        uint64_t entry = 0;
        // One 8-byte entry per page number: with 4 KiB pages, page 0x5000 is entry 5, at offset
        // 40.
        const off_t at = static_cast<off_t>(page / PageSize() * sizeof(entry));
        if (pagemap_ < 0 || pread(pagemap_, &entry, sizeof(entry), at) != static_cast<ssize_t>(sizeof(entry))) {
            return true;
        }
        return (entry & PRESENT) != 0;
    }

private:
    int tgid_;
    std::vector<std::pair<uint64_t, uint64_t>> mappings_;
    bool pagemapOpened_ = false;
    int pagemap_ = -1;
};

// The cgroup of the cpuset hierarchy that /proc/<task>/cgroup names ("/" for the root, "/docker/<id>"), read as
// any reader reads it: served by the simulated cgroup library for a scratch tree, by the kernel otherwise. False
// when the file cannot be read (the task is gone) or has no cpuset line.
bool CpusetCgroupOf(const std::string& task, std::string& cgroup)
{
    const std::string path = "/proc/" + task + "/cgroup";
    int fd = -1;
    // The simulated cgroup library gets the first chance to serve the path; only when it declines
    // does the real open run.
    if (!simcgroup::HookOpen(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0, fd)) {
        fd = Real().open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    UniqueFd file(fd);
    std::string text;
    // At most 1 MiB is read; a missing or unreadable file means the task is gone.
    if (file.Get() < 0 || !ReadUpTo(file.Get(), 1 << 20, text)) {
        return false;
    }
    size_t at = 0;
    size_t length = 0;
    if (!simcgroup::FindCpusetCgroup(text, at, length)) {
        return false;
    }
    cgroup = text.substr(at, length);
    // Only a path starting with '/' counts as a cgroup.
    return !cgroup.empty() && cgroup[0] == '/';
}

bool Matches(PagesCall which, bool move)
{
    // ANY matches both kinds; MOVE matches only calls with target nodes, and any other value
    // matches only queries.
    return which == PagesCall::ANY || (which == PagesCall::MOVE) == move;
}

// A per-node page count token of numa_maps: "N" + node + "=" + pages.
bool NodeCountToken(const std::string& token, uint64_t& pages)
{
    // "N0=1" is the shortest valid token.
    if (token.size() < 4 || token[0] != 'N') {
        return false;
    }
    const size_t eq = token.find('=');
    // Needs at least one digit between 'N' and '=', and only digits after it: "N1=42" gives 42,
    // while "N=5", "N1=" and "N1=4k" are refused.
    if (eq == std::string::npos || eq == 1 || token.find_first_not_of("0123456789", 1) != eq ||
        eq + 1 == token.size() || token.find_first_not_of("0123456789", eq + 1) != std::string::npos) {
        return false;
    }
    size_t at = eq + 1;
    return NumberAt(token, at, 10, pages);
}

} // namespace

// ranges_ maps each start to (end, node) with no overlaps, and Set keeps neighbours on the same
// node joined. Example: with [0,100) on node 0, Set(40, 60, 1) leaves [0,40) on 0, [40,60) on 1
// and [60,100) on 0.
void NodeRanges::Set(uint64_t start, uint64_t end, unsigned node)
{
    if (start >= end) {
        return;
    }
    // Cut the ranges that overlap [start, end) down to what lies outside it.
    auto it = ranges_.lower_bound(start);
    // A range starting before start may still reach into [start, end), so the search steps back to
    // include it.
    if (it != ranges_.begin() && std::prev(it)->second.first > start) {
        --it;
    }
    std::vector<std::pair<uint64_t, std::pair<uint64_t, unsigned>>> kept;
    while (it != ranges_.end() && it->first < end) {
        const uint64_t rangeEnd = it->second.first;
        const unsigned rangeNode = it->second.second;
        // A range that spans both ends of [start, end) leaves two pieces, one on each side.
        if (it->first < start) {
            kept.push_back({it->first, {start, rangeNode}});
        }
        if (rangeEnd > end) {
            kept.push_back({end, {rangeEnd, rangeNode}});
        }
        it = ranges_.erase(it);
    }
    // The pieces go back only after the loop, so they are not met again while erasing.
    for (const auto& range : kept) {
        ranges_.insert(range);
    }
    // Join with neighbours on the same node.
    auto next = ranges_.lower_bound(end);
    // Only an exact touch at end joins. One neighbour per side is enough, because earlier calls
    // already joined same-node neighbours.
    if (next != ranges_.end() && next->first == end && next->second.second == node) {
        end = next->second.first;
        ranges_.erase(next);
    }
    auto before = ranges_.lower_bound(start);
    if (before != ranges_.begin()) {
        --before;
        if (before->second.first == start && before->second.second == node) {
            start = before->first;
            ranges_.erase(before);
        }
    }
    // The new range is written last, after any neighbours it absorbed were erased.
    ranges_[start] = {end, node};
}

std::optional<unsigned> NodeRanges::Find(uint64_t address) const
{
    // The last range starting at or before address is the only one that can contain it.
    auto next = ranges_.upper_bound(address);
    if (next == ranges_.begin()) {
        return std::nullopt;
    }
    const auto& range = *std::prev(next);
    // The address lies in a gap after that range.
    if (address >= range.second.first) {
        return std::nullopt;
    }
    return range.second.second;
}

// Counts the bytes of [start, end) each node holds, and the total the table covers: with
// [0x1000,0x3000) on node 0, the span [0x2000,0x5000) gives {0: 0x1000} and covered 0x1000.
std::map<unsigned, uint64_t> NodeRanges::Bytes(uint64_t start, uint64_t end, uint64_t& covered) const
{
    std::map<unsigned, uint64_t> bytes;
    covered = 0;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
        --it;
    }
    for (; it != ranges_.end() && it->first < end; ++it) {
        const uint64_t from = std::max(it->first, start);
        const uint64_t to = std::min(it->second.first, end);
        if (from < to) {
            bytes[it->second.second] += to - from;
            covered += to - from;
        }
    }
    return bytes;
}

// Returns the parts of [start, end) that no range covers: with only [0x2000,0x3000) placed, the
// span [0x1000,0x5000) gives [0x1000,0x2000) and [0x3000,0x5000).
std::vector<std::pair<uint64_t, uint64_t>> NodeRanges::Gaps(uint64_t start, uint64_t end) const
{
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t at = start;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
        --it;
    }
    for (; it != ranges_.end() && it->first < end && at < end; ++it) {
        // Skips a range that ends at or before the cursor, such as the one stepped back to.
        if (it->second.first <= at) {
            continue;
        }
        if (it->first > at) {
            gaps.emplace_back(at, it->first);
        }
        at = it->second.first;
    }
    if (at < end) {
        gaps.emplace_back(at, end);
    }
    return gaps;
}

// Each line is split on whitespace, and its N<node>=<pages> tokens are summed into resident and
// removed. The counts from nodesOf are then put where the first count stood, joined with single
// spaces.
std::string RewriteNumaMaps(const std::string& text,
                            const std::function<std::map<unsigned, uint64_t>(uint64_t, uint64_t)>& nodesOf)
{
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> tokens;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            tokens.push_back(word);
        }
        uint64_t start = 0;
        size_t at = 0;
        uint64_t resident = 0;
        // tokens.size() means no count was seen yet; otherwise this is the position in kept where
        // the first count was removed.
        size_t firstCount = tokens.size();
        std::vector<std::string> kept;
        for (size_t i = 0; i < tokens.size(); ++i) {
            uint64_t pages = 0;
            if (i > 0 && NodeCountToken(tokens[i], pages)) {
                resident += pages;
                firstCount = std::min(firstCount, kept.size());
                continue;
            }
            kept.push_back(tokens[i]);
        }
        // A line with no counts, or whose first token is not a hex start address, is copied as it
        // is.
        if (tokens.empty() || firstCount == tokens.size() || !NumberAt(tokens[0], at, 16, start)) {
            out += line + "\n";
            continue;
        }
        std::vector<std::string> counts;
        for (const auto& [node, pages] : nodesOf(start, resident)) {
            // Nodes with no pages get no token.
            if (pages != 0) {
                counts.push_back("N" + std::to_string(node) + "=" + std::to_string(pages));
            }
        }
        // Example: "7f00 default anon=3 N0=2 N1=1 kernelpagesize_kB=4" has resident 3 and
        // firstCount 3. If nodesOf gives {1: 3}, the line becomes "7f00 default anon=3 N1=3
        // kernelpagesize_kB=4".
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(firstCount), counts.begin(), counts.end());
        std::string rewritten;
        for (const auto& token : kept) {
            rewritten += (rewritten.empty() ? "" : " ") + token;
        }
        out += rewritten + "\n";
    }
    return out;
}

void PageTable::ReadMachine()
{
    // The machine is read once, until Reset; outside a simulated machine the tables stay empty and
    // Active is false.
    if (machineRead_) {
        return;
    }
    machineRead_ = true;
    if (const qx::sim::Machine* machine = qx::sim::CurrentMachine()) {
        for (unsigned node = 0; node < machine->nodes; ++node) {
            totalKb_.push_back(machine->memTotalMb[node] * 1024);
            freeKb_.push_back(machine->memFreeMb[node] * 1024);
        }
    }
}

bool PageTable::Active()
{
    ReadMachine();
    return !totalKb_.empty();
}

unsigned PageTable::RuleNode(uint64_t address) const
{
    // At least one node, so the modulo never divides by zero outside a machine. Example: 2 MiB
    // stripes on 4 nodes put address 6 MiB on stripe 3, so node 3.
    const auto nodes = static_cast<uint64_t>(std::max<size_t>(totalKb_.size(), 1));
    if (rule_.stripeBytes != 0) {
        return static_cast<unsigned>(address / rule_.stripeBytes % nodes);
    }
    // A fixed node outside the machine falls back to node 0.
    return rule_.node < nodes ? rule_.node : 0;
}

void PageTable::SetRule(const PageRule& rule)
{
    ReadMachine();
    // Only a fixed node inside a known machine is checked; stripe rules, and any rule outside a
    // machine, are accepted.
    if (!totalKb_.empty() && rule.stripeBytes == 0 && rule.node >= totalKb_.size()) {
        throw std::invalid_argument("page rule: node " + std::to_string(rule.node) + " is not a node of the machine");
    }
    rule_ = rule;
    ++generation_;
}

void PageTable::Place(int pid, uint64_t start, uint64_t length, unsigned node)
{
    const auto [first, end] = PageSpan(start, length);
    // Placements are keyed by the pid as given, with 0 meaning this process; Move and NumaMaps
    // look tables up by thread group.
    placed_[pid == 0 ? static_cast<int>(getpid()) : pid].Set(first, end, node);
    ++generation_;
}

unsigned PageTable::NodeOf(int pid, uint64_t address)
{
    ReadMachine();
    auto table = placed_.find(pid == 0 ? static_cast<int>(getpid()) : pid);
    if (table != placed_.end()) {
        if (auto node = table->second.Find(address)) {
            return *node;
        }
    }
    // Pages never placed, and pids with no table, follow the rule.
    return RuleNode(address);
}

std::map<unsigned, uint64_t> PageTable::PagesByNode(int pid, uint64_t start, uint64_t length)
{
    ReadMachine();
    const auto [first, end] = PageSpan(start, length);
    std::map<unsigned, uint64_t> pages;
    // operator[] gives a pid without a table an empty one.
    const NodeRanges& table = placed_[pid == 0 ? static_cast<int>(getpid()) : pid];
    uint64_t covered = 0;
    for (const auto& [node, bytes] : table.Bytes(first, end, covered)) {
        // Placed ranges are page-aligned (from PageSpan or a whole page in Move), so this division
        // is exact.
        pages[node] += bytes / PageSize();
    }
    for (const auto& [from, to] : table.Gaps(first, end)) {
        // With a fixed node, the whole gap goes to one node; gaps are page-aligned too.
        if (rule_.stripeBytes == 0) {
            pages[RuleNode(from)] += (to - from) / PageSize();
            continue;
        }
        for (uint64_t at = from; at < to;) {
            // With stripes, each gap is cut at stripe borders. With 8 KiB stripes on 2 nodes,
            // [0x1000,0x5000) gives node 0 one page, node 1 two pages, then node 0 one more page.
            const uint64_t stripeEnd = std::min(to, (at / rule_.stripeBytes + 1) * rule_.stripeBytes);
            // Rounding up counts a piece shorter than a page as a whole page.
            pages[RuleNode(at)] += (stripeEnd - at + PageSize() - 1) / PageSize();
            at = stripeEnd;
        }
    }
    return pages;
}

void PageTable::SetFreeKb(unsigned node, uint64_t kb)
{
    ReadMachine();
    if (node >= freeKb_.size()) {
        throw std::out_of_range("no simulated node " + std::to_string(node));
    }
    // Free memory is capped at the node's total, and the node's meminfo file is rewritten to
    // match.
    freeKb_[node] = std::min(kb, totalKb_[node]);
    WriteMeminfo(node);
}

uint64_t PageTable::FreeKb(unsigned node)
{
    ReadMachine();
    if (node >= freeKb_.size()) {
        throw std::out_of_range("no simulated node " + std::to_string(node));
    }
    return freeKb_[node];
}

void PageTable::FailCalls(int err, int times, PagesCall which)
{
    // A count of 0 adds nothing. A negative count never reaches zero in MovePages, so that fault
    // stays until Reset.
    if (times != 0) {
        callFaults_.push_back(CallFault{err, times, which});
    }
}

void PageTable::FailPages(int pid, uint64_t start, uint64_t length, int err, int times)
{
    if (times != 0) {
        const auto [first, end] = PageSpan(start, length);
        // The span is rounded out to whole pages, and pid 0 becomes this process, so that Move,
        // which passes the thread group, can match it.
        pageFaults_.push_back(PageFault{pid == 0 ? static_cast<int>(getpid()) : pid, first, end, err, times});
    }
}

std::vector<MovePagesCall> PageTable::Calls() const
{
    return calls_;
}

void PageTable::Reset()
{
    // Clearing machineRead_ makes ReadMachine read the current machine again, so each node's free
    // memory returns to the machine's value, and meminfo is rewritten to show it.
    machineRead_ = false;
    totalKb_.clear();
    freeKb_.clear();
    ReadMachine();
    for (unsigned node = 0; node < freeKb_.size(); ++node) {
        WriteMeminfo(node);
    }
    rule_ = PageRule{};
    placed_.clear();
    pageFaults_.clear();
    callFaults_.clear();
    calls_.clear();
    numaMapsPids_.clear();
    ++generation_;
}

void PageTable::ServeNumaMaps(const std::vector<int>& pids)
{
    numaMapsPids_ = pids;
    // Sorted so ServesNumaMapsOf can binary-search.
    std::sort(numaMapsPids_.begin(), numaMapsPids_.end());
}

bool PageTable::ServesNumaMapsOf(int pid) const
{
    return std::binary_search(numaMapsPids_.begin(), numaMapsPids_.end(), pid);
}

bool PageTable::NumaMaps(int pid, std::string& text)
{
    std::string real;
    std::string maps;
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    // Tables are looked up by thread group, as Move keeps them, while both files come from the
    // pid's own directory.
    const int tgid = ThreadGroupOf(pid);
    if (tgid < 0 || !ReadRealFile(dir + "numa_maps", real) || !ReadRealFile(dir + "maps", maps)) {
        return false;
    }
    std::map<uint64_t, uint64_t> ends;
    for (const auto& [start, end] : MappingsOf(maps)) {
        ends[start] = end;
    }
    text = RewriteNumaMaps(real, [&](uint64_t start, uint64_t resident) {
        auto end = ends.find(start);
        // A start missing from maps (the two files are read at different moments) is taken to span
        // just its resident pages.
        const uint64_t last = end != ends.end() ? end->second : start + resident * PageSize();
        std::map<unsigned, uint64_t> pages;
        uint64_t covered = 0;
        for (const auto& [node, bytes] : placed_[tgid].Bytes(start, last, covered)) {
            pages[node] += bytes / PageSize();
        }
        // Resident pages the table never placed lie where the rule puts the mapping's start.
        const uint64_t placedPages = covered / PageSize();
        // Example: with 10 resident pages and 4 placed on node 1, the result is {1: 4} plus 6 on
        // the rule's node for the mapping's start.
        if (resident > placedPages) {
            pages[RuleNode(start)] += resident - placedPages;
        }
        return pages;
    });
    return true;
}

std::optional<int> PageTable::TakePageFault(int pid, uint64_t page)
{
    // The first fault covering the pid and page applies. A positive count is used up and then
    // removed; a count of zero or below stays.
    for (auto it = pageFaults_.begin(); it != pageFaults_.end(); ++it) {
        if (it->pid != pid || page < it->start || page >= it->end) {
            continue;
        }
        const int err = it->err;
        if (it->times > 0 && --it->times == 0) {
            pageFaults_.erase(it);
        }
        return err;
    }
    return std::nullopt;
}

void PageTable::WriteMeminfo(unsigned node) const
{
    // In one step, as the kernel changes its files: a reader in another process (a test, a daemon's helper) never
    // finds the file empty or cut. A replacement that fails leaves the old text, which is all there is to do.
    qx::sim::ReplaceFileText("/sys/devices/system/node/node" + std::to_string(node) + "/meminfo",
                             qx::sim::NodeMeminfoText(node, totalKb_[node], freeKb_[node]));
}

void PageTable::Record(const MovePagesCall& call)
{
    if (calls_.size() == MAX_CALLS) {
        // The oldest call is dropped once the cap is reached.
        calls_.erase(calls_.begin());
    }
    calls_.push_back(call);
}

long PageTable::MovePages(int pid, unsigned long count, void* const* pages, const int* nodes, int* status, int flags,
                          int& err)
{
    ReadMachine();
    // Without target nodes the call only asks where pages lie.
    const bool move = nodes != nullptr;
    long result = -1;
    // A matching call fault applies before any other check, so it takes the place of even EINVAL
    // or ESRCH.
    auto fault = std::find_if(callFaults_.begin(), callFaults_.end(),
                              [&](const CallFault& f) { return Matches(f.which, move); });
    if (fault != callFaults_.end()) {
        err = fault->err;
        if (fault->times > 0 && --fault->times == 0) {
            callFaults_.erase(fault);
        }
    } else if ((flags & ~(MPOL_MF_MOVE | MPOL_MF_MOVE_ALL)) != 0) {
        err = EINVAL;
    } else if (const int tgid = ThreadGroupOf(pid); tgid < 0) {
        err = ESRCH;
    } else if (count == 0) {
        result = 0;
    } else if (pages == nullptr || status == nullptr) {
        err = EFAULT;
    } else if (std::optional<std::vector<bool>> allowed; move && !CpusetMems(pid, tgid, allowed)) {
        err = ESRCH;
    } else {
        result = Move(tgid, count, pages, nodes, allowed, status, err);
    }
    // Every call is recorded, faulted ones too; the error is kept only when the call failed.
    Record(MovePagesCall{pid, count, move, result, result < 0 ? err : 0});
    return result;
}

bool PageTable::CpusetMems(int pid, int tgid, std::optional<std::vector<bool>>& allowed) const
{
    const qx::sim::CpusetMode mode = qx::sim::CurrentCpusetMode();
    if (mode == qx::sim::CpusetMode::NONE) {
        return true;
    }
    // On the kernel's hierarchy a thread has a cpuset of its own (version 1 moves threads one by one); the scratch
    // tree lists processes only, and a thread is where its process is.
    const bool tree = mode == qx::sim::CpusetMode::TREE;
    // On the kernel's hierarchy, pid 0 reads the calling thread's own file through thread-self.
    const std::string task = tree ? std::to_string(tgid) : pid == 0 ? "thread-self" : std::to_string(pid);
    std::string cgroup;
    if (!CpusetCgroupOf(task, cgroup)) {
        return false;
    }
    // The kernel's own list is the effective one, which is what it checks. The tree has only the list as written,
    // and on version 1 the two are the same: the library refuses a list its parent's lacks, and a parent's list
    // that a child's no longer lies within.
    const std::string listName = tree ? "cpuset.mems" : "cpuset.effective_mems";
    std::vector<bool> nodes(totalKb_.size(), false);
    // Walks from the task's cgroup toward the root; the root uses the mount point itself.
    for (std::string dir = cgroup;;) {
        std::string text;
        std::vector<unsigned> listed;
        const std::string at = std::string(qx::sim::CPUSET_MOUNT) + (dir == "/" ? "" : dir);
        // A list that cannot be read holds no node: stricter than the kernel, never kinder.
        if (!ReadRealFile(at + "/" + listName, text) || !simcgroup::ParseKernelList(text, listed)) {
            break;
        }
        bool any = false;
        for (unsigned node : listed) {
            if (node < nodes.size() && totalKb_[node] != 0) {
                nodes[node] = true;
                any = true;
            }
        }
        // guarantee_online_mems: a cpuset none of whose nodes has memory gives way to its parent's.
        if (any || dir == "/") {
            break;
        }
        const size_t slash = dir.rfind('/');
        // The parent of "/a/b" is "/a", and the parent of "/a" is "/".
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    allowed = std::move(nodes);
    return true;
}

long PageTable::Move(int tgid, unsigned long count, void* const* pages, const int* nodes,
                     const std::optional<std::vector<bool>>& allowed, int* status, int& err)
{
    // Built once per call: maps is read here, and pagemap at the first page that needs it.
    AddressSpace space(tgid);
    NodeRanges& table = placed_[tgid];
    const uint64_t pageKb = PageKb();
    std::vector<bool> touched(totalKb_.size(), false);
    long result = 0;
    for (unsigned long i = 0; i < count; ++i) {
        const uint64_t page = PageOf(reinterpret_cast<uint64_t>(pages[i]));
        int target = -1;
        if (nodes != nullptr) {
            target = nodes[i];
            // do_pages_move: a number that is no node, or a node without memory, and then a node the task's cpuset
            // does not allow, stop the call where it stands.
            if (target < 0 || static_cast<size_t>(target) >= totalKb_.size() || totalKb_[target] == 0) {
                err = ENODEV;
                result = -1;
                // The break leaves status unwritten from this entry on, and the call fails.
                break;
            }
            if (allowed && !(*allowed)[static_cast<size_t>(target)]) {
                err = EACCES;
                result = -1;
                break;
            }
        }
        // Queries and moves both report an unmapped page as -EFAULT and an absent page as -ENOENT.
        if (!space.Mapped(page)) {
            status[i] = -EFAULT;
            continue;
        }
        if (!space.Present(page)) {
            status[i] = -ENOENT;
            continue;
        }
        const std::optional<unsigned> known = table.Find(page);
        // The page's node now is where the table put it, or else where the rule puts it.
        const unsigned now = known ? *known : RuleNode(page);
        if (target < 0) {
            status[i] = static_cast<int>(now);
            continue;
        }
        // Page faults apply only to moves that passed the node checks; an ENOMEM fault counts
        // toward the result like a real shortage.
        if (auto pageErr = TakePageFault(tgid, page)) {
            status[i] = -*pageErr;
            // The result counts pages left unmoved for lack of memory; other page errors leave it
            // unchanged.
            result += *pageErr == ENOMEM ? 1 : 0;
            continue;
        }
        const auto to = static_cast<unsigned>(target);
        // A page already on its target costs no memory.
        if (now == to) {
            status[i] = target;
            continue;
        }
        // The target lacks a page's worth of free memory.
        if (freeKb_[to] < pageKb) {
            status[i] = -ENOMEM;
            ++result;
            continue;
        }
        table.Set(page, page + PageSize(), to);
        ++generation_;
        // Example with 4 KiB pages: a move from node 0 to node 1 takes 4 kB from node 1 and gives
        // node 0 back 4 kB, capped at its total.
        freeKb_[to] -= pageKb;
        touched[to] = true;
        // A node placed by hand outside the machine has no free count to credit.
        if (now < freeKb_.size()) {
            freeKb_[now] = std::min(totalKb_[now], freeKb_[now] + pageKb);
            touched[now] = true;
        }
        status[i] = target;
    }
    // Each changed node's meminfo file is written once, after all pages, rather than once per
    // page.
    for (unsigned node = 0; node < touched.size(); ++node) {
        if (touched[node]) {
            WriteMeminfo(node);
        }
    }
    return result;
}

void SetPageRule(const PageRule& rule)
{
    // This wrapper and the ones below run under the simulation's lock, through Locked, so the time
    // they take counts as simulated time.
    Locked([&](Kernel& k) { k.Pages().SetRule(rule); });
}

void PlacePages(int pid, uint64_t start, uint64_t length, unsigned node)
{
    Locked([&](Kernel& k) { k.Pages().Place(pid, start, length, node); });
}

unsigned PageNode(int pid, uint64_t address)
{
    return Locked([&](Kernel& k) { return k.Pages().NodeOf(pid, address); });
}

std::map<unsigned, uint64_t> PagesByNode(int pid, uint64_t start, uint64_t length)
{
    return Locked([&](Kernel& k) { return k.Pages().PagesByNode(pid, start, length); });
}

void SetFreeKb(unsigned node, uint64_t kb)
{
    Locked([&](Kernel& k) { k.Pages().SetFreeKb(node, kb); });
}

uint64_t FreeKb(unsigned node)
{
    return Locked([&](Kernel& k) { return k.Pages().FreeKb(node); });
}

void FailMovePages(int err, int times, PagesCall which)
{
    Locked([&](Kernel& k) { k.Pages().FailCalls(err, times, which); });
}

void FailPages(int pid, uint64_t start, uint64_t length, int err, int times)
{
    Locked([&](Kernel& k) { k.Pages().FailPages(pid, start, length, err, times); });
}

std::vector<MovePagesCall> MovePagesCalls()
{
    return Locked([](Kernel& k) { return k.Pages().Calls(); });
}

void ResetPages()
{
    Locked([](Kernel& k) { k.Pages().Reset(); });
}

} // namespace simpmu
