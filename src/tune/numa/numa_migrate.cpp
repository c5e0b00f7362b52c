#include "src/tune/numa/numa_migrate.h"

#include <numaif.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace
{

// A page the move did not reach: absent (never touched, swapped out) or not mapped at all. Nothing
// was to be moved, so it is neither moved nor failed.
bool NothingToMove(int status)
{
    return status == -ENOENT || status == -EFAULT;
}

} // namespace

const cpu_set_t* BindMask(const TuneNumaInfo& numa, int node, bool toSocket, bool phyCore)
{
    if (toSocket) {
        const SocketNode* socket = numa.GetSocket(numa.SocketOfNode(node));
        return socket == nullptr ? nullptr : phyCore ? &socket->phyCpuSet : &socket->cpuSet;
    }
    const TuneNode* own = numa.GetNode(node);
    return own == nullptr ? nullptr : phyCore ? &own->phyCpuSet : &own->cpuSet;
}

bool PagesFitReserve(uint32_t reserve, uint64_t count, uint64_t freePages)
{
    return count < freePages && reserve < freePages - count;
}

int32_t MetricsFigure(uint64_t value)
{
    return static_cast<int32_t>(std::min<uint64_t>(value, std::numeric_limits<int32_t>::max()));
}

void AddToFigure(int32_t& figure, uint64_t value)
{
    const uint64_t now = figure < 0 ? 0 : static_cast<uint64_t>(figure);
    figure = MetricsFigure(now + std::min<uint64_t>(value, std::numeric_limits<int32_t>::max()));
}

int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

bool MovePages(int pid, void* const* pages, size_t count, int node, int* status, PageMoveOutcome& out, size_t chunk)
{
    chunk = std::max<size_t>(chunk, 1);
    const std::vector<int> nodes(std::min(count, chunk), node);
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, chunk);
        const auto start = std::chrono::steady_clock::now();
        const long result =
            move_pages(pid, n, const_cast<void**>(pages + done), nodes.data(), status + done, MPOL_MF_MOVE_ALL);
        const int err = errno;
        out.costUs += MicrosecondsSince(start);
        if (result < 0) {
            out.err = err;
            out.callFailed += count - done;
            std::fill(status + done, status + count, -1);
            return false;
        }
        uint64_t unmoved = 0;
        for (size_t i = done; i < done + n; ++i) {
            if (status[i] == node) {
                ++out.moved;
            } else if (!NothingToMove(status[i])) {
                ++unmoved;
            }
        }
        // The kernel's count of pages it could not move is among the pages whose status says so; the
        // rest of those failed in a way the count leaves out.
        const uint64_t counted = std::min(static_cast<uint64_t>(result), unmoved);
        out.notMoved += counted;
        out.failed += unmoved - counted;
        done += n;
    }
    return true;
}

void MoveRangePages(int pid, RangePages& pages, int node, PageMoveOutcome& out, size_t chunk)
{
    chunk = std::max<size_t>(chunk, 1);
    std::vector<void*> part;
    std::vector<int> status;
    uint64_t done = 0;
    while (pages.Next(chunk, part)) {
        status.assign(part.size(), 0);
        if (!MovePages(pid, part.data(), part.size(), node, status.data(), out, chunk)) {
            // The pages after the failed chunk are not tried either.
            out.callFailed += pages.Count() - done - part.size();
            return;
        }
        done += part.size();
    }
}
