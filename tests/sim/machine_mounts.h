// Placing a machine tree over the host's files inside a private mount namespace. Where the tree adds entries
// the host lacks, the tree's directory replaces the host's and every host entry the tree does not replace is
// bound into it, so the rest of the kernel's files keep working.
#pragma once

#include "tests/sim/machine_files.h"

#include <string>
#include <vector>

namespace qx::sim
{

struct BindMount {
    std::string source;
    std::string target;
    // The target is a place made for the source in the machine's own tree (a host entry that passes through),
    // never a host path: only such a target may go when its source is gone by the time of the bind.
    bool intoTree = false;
    bool operator==(const BindMount& other) const
    {
        return source == other.source && target == other.target && intoTree == other.intoTree;
    }
};

// Creates in the tree the mount points for the host entries that pass through, gives each tree directory that
// covers a host directory with such entries the host's owner and mode, and returns the binds in the order they
// must be made: host entries into the tree first, then the tree over the host. hostRoot is "/" except in
// tests. Throws std::runtime_error when a tree path has no place on the host.
std::vector<BindMount> PlanMounts(const std::string& treeRoot, const TreeLayout& layout,
                                  const std::string& hostRoot = "/");

// Enters a private mount namespace and makes the binds (and tracefs/debugfs when asked). A bind into the tree whose
// source the host removed since the plan removes its place in the tree instead. Returns false, with nothing
// changed, when the process may not create a mount namespace; throws std::system_error on other failures, a
// failed bind naming its source and target.
bool EnterMachine(const std::vector<BindMount>& mounts, bool tracefs, bool debugfs);

} // namespace qx::sim
