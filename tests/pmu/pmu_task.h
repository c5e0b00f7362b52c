// The attribute of a task as a test writes it: names, groups, pids and CPUs in vectors, laid out into a
// PmuAttr on demand.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pmu/pmu.h"

struct Task {
    explicit Task(std::vector<std::string> names = {}, std::vector<int> groups = {}, std::vector<int> pids = {},
                  std::vector<int> cpus = {})
        : names(std::move(names)), groups(std::move(groups)), pids(std::move(pids)), cpus(std::move(cpus))
    {
    }

    std::vector<std::string> names;
    std::vector<int> groups;
    std::vector<int> pids;
    std::vector<int> cpus;
    PmuAttr attr{};

    // The attribute of the task; the vectors must outlive the call that uses it.
    PmuAttr* Attr()
    {
        nameTexts.clear();
        for (auto& name : names) {
            nameTexts.push_back(name.data());
        }
        evtAttrs.clear();
        for (int group : groups) {
            evtAttrs.push_back(EvtAttr{group});
        }
        attr.eventNames = nameTexts.empty() ? nullptr : nameTexts.data();
        attr.eventCount = static_cast<unsigned>(nameTexts.size());
        attr.eventGroups = evtAttrs.empty() ? nullptr : evtAttrs.data();
        attr.pids = pids.empty() ? nullptr : pids.data();
        attr.pidCount = static_cast<unsigned>(pids.size());
        attr.cpus = cpus.empty() ? nullptr : cpus.data();
        attr.cpuCount = static_cast<unsigned>(cpus.size());
        return &attr;
    }

private:
    std::vector<char*> nameTexts;
    std::vector<EvtAttr> evtAttrs;
};
