// The event catalogue on simulated machines: core tables and the core PMU's sysfs files, uncore
// devices, trace points and the SPE device, resolved through the real sysfs and tracefs paths.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "tests/sim/machine_current.h"
#include "tests/sim/machine_pmu_types.h"
#include "pmu/core.h"
#include "pmu/cpu_map.h"
#include "pmu/pcerr.h"
#include "pmu/pfm.h"
#include "pmu/pmu_event_list.h"
#include "pmu/uncore.h"

using namespace SORVANT_PMU;

namespace
{

// Event directory of the simulated core PMU; tests put temporary event files here and remove them
// by name before returning.
const std::string CORE_EVENTS = "/sys/devices/armv8_pmuv3_0/events/";

using EvtPtr = std::unique_ptr<PmuEvt, decltype(&PmuEvtFree)>;

// Ties the event to PmuEvtFree, so it is freed when the owner leaves scope; a null result stays
// null, so a test can compare the owner with nullptr.
EvtPtr Own(PmuEvt* evt)
{
    return EvtPtr(evt, PmuEvtFree);
}

// Only names that start with "lumo" or "smmuv3" count as listed; rfind at position 0 matches only
// at the start of the name.
bool IsListedDevice(const std::string& name)
{
    return name.rfind("lumo", 0) == 0 || name.rfind("smmuv3", 0) == 0;
}

// Collects one class into a set, so order and duplicates don't affect comparisons; a null array
// from a failed query gives an empty set and count is never read.
std::set<std::string> Listed(PmuEventClass type)
{
    unsigned count = 0;
    const char** names = PmuEventList(type, &count);
    std::set<std::string> result;
    for (unsigned i = 0; names != nullptr && i < count; ++i) {
        result.insert(names[i]);
    }
    return result;
}

// Writes a file into the machine's tree (private to this run); false when the tree is read-only.
bool WriteMachineFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
    // Opening a read-only path leaves the stream failed, and flushing a failed stream keeps it
    // failed, so the cast reports a failed open and a failed write alike.
    return static_cast<bool>(file.flush());
}

class CatalogueSimTest : public ::testing::Test
{
protected:
    // Every test skips without a simulated machine; freeing the list cache before and after each
    // test means each test's first query really is the first one.
    void SetUp() override
    {
        if (qx::sim::CurrentMachine() == nullptr) {
            GTEST_SKIP() << "needs the simulated machine (sim-machine, run as root)";
        }
        m = qx::sim::CurrentMachine();
        PmuEventListFree();
    }
    void TearDown() override { PmuEventListFree(); }

    // Non-null in every test body, because SetUp skips otherwise.
    const qx::sim::Machine* m = nullptr;
};

} // namespace

TEST_F(CatalogueSimTest, ChipTableEventsResolveFromTheTable)
{
    // The chip kind picks the table in CORE_EVENT_MAP; at() throws for a chip that has no table.
    int chip = GetCpuType();
    ASSERT_NE(chip, UNDEFINED_TYPE);
    const CoreEventTable& table = *CORE_EVENT_MAP.at(chip);
    // Types 0 and 1 are perf's hardware and software types; cs is software event 3, and the second
    // argument to GetCoreEvent comes back as collectType.
    for (const auto& [name, type, config] :
         {std::make_tuple("cycles", 0u, 0u), std::make_tuple("cpu-cycles", 0u, 0u), std::make_tuple("cs", 1u, 3u)}) {
        EvtPtr evt = Own(GetCoreEvent(name, 1));
        ASSERT_NE(evt, nullptr) << name;
        EXPECT_EQ(evt->type, type) << name;
        EXPECT_EQ(evt->config, config) << name;
        EXPECT_EQ(evt->pmuType, EVT_KIND_CORE);
        EXPECT_EQ(evt->cpumask, -1);
        EXPECT_EQ(evt->collectType, 1);
        EXPECT_EQ(evt->name, name);
    }
    // Raw rows exist on the first chip kind only; elsewhere only the core PMU's files could name them.
    EvtPtr refill = Own(GetCoreEvent("l2d_cache_refill_wr", 0));
    // The row gives the raw type 4 and the code 0x53 straight from the table.
    if (chip == ZEP_A_TYPE) {
        ASSERT_NE(refill, nullptr);
        EXPECT_EQ(refill->type, 4u);
        EXPECT_EQ(refill->config, 0x53u);
    } else {
        // On other chips bus-cycles has no table row and no file names it, so both lookups return
        // null.
        EXPECT_EQ(table.count("bus-cycles"), 0u);
        EXPECT_EQ(refill, nullptr);
        EXPECT_EQ(Own(GetCoreEvent("bus-cycles", 0)), nullptr);
    }
}

TEST_F(CatalogueSimTest, CorePmuFilesResolveWithTheCorePmuType)
{
    if (!m->corePmu) {
        GTEST_SKIP() << "the machine has no core PMU";
    }
    // Names that are also in the table are skipped because the table wins; every other file
    // resolves with the core PMU's type and the code read from the file.
    const CoreEventTable& table = *CORE_EVENT_MAP.at(GetCpuType());
    ASSERT_FALSE(m->coreEvents.empty());
    for (const auto& [name, code] : m->coreEvents) {
        if (table.count(name) != 0) {
            continue;
        }
        EvtPtr evt = Own(GetCoreEvent(name.c_str(), 0));
        ASSERT_NE(evt, nullptr) << name;
        EXPECT_EQ(evt->type, qx::sim::CORE_PMU_TYPE);
        EXPECT_EQ(evt->config, code) << name;
        EXPECT_EQ(evt->pmuType, EVT_KIND_CORE);
        EXPECT_EQ(evt->cpumask, -1);
    }
    EXPECT_EQ(Own(GetCoreEvent("qx_no_such_event", 0)), nullptr);
}

TEST_F(CatalogueSimTest, CorePmuFileFormsAreCheckedWhenRead)
{
    if (!m->corePmu) {
        GTEST_SKIP() << "the machine has no core PMU";
    }
    // This first write also tests whether the directory is writable; if it fails, the other files
    // are never written.
    if (!WriteMachineFile(CORE_EVENTS + "qx_padded", "event=0x0008\n")) {
        GTEST_SKIP() << "the machine's event directory is read-only";
    }
    WriteMachineFile(CORE_EVENTS + "qx_bare", "0x11\n");
    WriteMachineFile(CORE_EVENTS + "qx_letters", "event=zz\n");

    // The padded hex after event= reads as 8, so leading zeros are ignored; a bare number without
    // event= names nothing; letters after event= make the lookup throw.
    EvtPtr padded = Own(GetCoreEvent("qx_padded", 0));
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->config, 8u);
    EXPECT_EQ(padded->type, qx::sim::CORE_PMU_TYPE);
    EXPECT_EQ(Own(GetCoreEvent("qx_bare", 0)), nullptr);
    // Not wrapped in Own, because a call that throws returns no event to free.
    EXPECT_THROW(GetCoreEvent("qx_letters", 0), std::invalid_argument);

    for (const char* file : {"qx_padded", "qx_bare", "qx_letters"}) {
        unlink((CORE_EVENTS + file).c_str());
    }
}

TEST_F(CatalogueSimTest, CoreListHoldsAcceptedTableEventsAndCorePmuFiles)
{
    if (!m->corePmu) {
        GTEST_SKIP() << "the machine has no core PMU";
    }
    const CoreEventTable& table = *CORE_EVENT_MAP.at(GetCpuType());
    unsigned count = 0;
    const char** names = PmuEventList(EVENT_CLASS_CORE, &count);
    ASSERT_NE(names, nullptr);
    // A successful query leaves no error code behind.
    EXPECT_EQ(Perrorno(), 0);
    std::set<std::string> listed(names, names + count);
    // Software events are accepted by every kernel.
    EXPECT_EQ(listed.count("cs"), 1u);
    EXPECT_EQ(listed.count("task-clock"), 1u);
    for (const auto& [name, code] : m->coreEvents) {
        EXPECT_EQ(listed.count(name), 1u) << name;
    }
    // Each listed name comes from one of two sources, the chip table or the core PMU's files.
    for (const std::string& name : listed) {
        EXPECT_TRUE(table.count(name) != 0 || m->coreEvents.count(name) != 0) << name;
    }
    unsigned again = 0;
    // The list is cached until PmuEventListFree, so a repeat query returns the same array and sets
    // the same count.
    EXPECT_EQ(PmuEventList(EVENT_CLASS_CORE, &again), names);
    EXPECT_EQ(again, count);
}

// Without the core PMU's event directory the first query fails quietly; the table events the kernel
// accepted stay cached and come with the next one.
TEST_F(CatalogueSimTest, CoreListWithoutCorePmuFiles)
{
    if (m->corePmu) {
        GTEST_SKIP() << "the machine has a core PMU";
    }
    // The sentinel 77 shows that a failing query leaves count alone; setting error 1006 first
    // shows that the failing query clears the error instead of reporting one.
    unsigned count = 77;
    pcerr::New(1006);
    EXPECT_EQ(PmuEventList(EVENT_CLASS_CORE, &count), nullptr);
    EXPECT_EQ(Perrorno(), 0);
    EXPECT_EQ(count, 77u);
    std::set<std::string> listed = Listed(EVENT_CLASS_CORE);
    EXPECT_EQ(listed.count("cs"), 1u);
    EXPECT_EQ(listed.count("task-clock"), 1u);
}

// A name that is both a core event and a trace point is a core event.
TEST_F(CatalogueSimTest, CoreNamesComeBeforeTracePoints)
{
    if (!m->corePmu) {
        GTEST_SKIP() << "the machine has no core PMU";
    }
    // A file whose name has the subsystem:event form of a trace point.
    if (!WriteMachineFile(CORE_EVENTS + "net:netif_rx", "event=0x33\n")) {
        GTEST_SKIP() << "the machine's event directory is read-only";
    }
    EvtPtr evt = Own(PfmGetPmuEvent("net:netif_rx", 0));
    // The file is removed before the assertions, so a failed assertion cannot leave it behind.
    unlink((CORE_EVENTS + "net:netif_rx").c_str());
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->pmuType, EVT_KIND_CORE);
    EXPECT_EQ(evt->type, qx::sim::CORE_PMU_TYPE);
    EXPECT_EQ(evt->config, 0x33u);
}

TEST_F(CatalogueSimTest, UncoreListHoldsTheEventsOfListedDevicesOnly)
{
    std::set<std::string> expected;
    // Expected names take the form device/event/; unlisted devices add nothing, even when they
    // have events.
    for (const qx::sim::UncoreDevice& device : m->uncore) {
        for (const auto& [event, code] : device.events) {
            if (IsListedDevice(device.name)) {
                expected.insert(device.name + "/" + event + "/");
            }
        }
    }
    EXPECT_EQ(Listed(EVENT_CLASS_UNCORE), expected);
}

TEST_F(CatalogueSimTest, AllClassesComeInOrderInAFreshArray)
{
    unsigned core = 0, uncore = 0, trace = 0, all = 0;
    // Without core PMU files only the second core query answers (with the accepted table events).
    PmuEventList(EVENT_CLASS_CORE, &core);
    const char** coreNames = PmuEventList(EVENT_CLASS_CORE, &core);
    const char** uncoreNames = PmuEventList(EVENT_CLASS_UNCORE, &uncore);
    const char** traceNames = PmuEventList(EVENT_CLASS_TRACE, &trace);
    const char** allNames = PmuEventList(EVENT_CLASS_ALL, &all);
    ASSERT_NE(allNames, nullptr);
    // A class that returned null adds nothing; for example 5 core names, 3 uncore names and a null
    // trace answer give a total of 8.
    unsigned expectedTotal = (coreNames == nullptr ? 0 : core) + uncore + (traceNames == nullptr ? 0 : trace);
    ASSERT_EQ(all, expectedTotal);
    // EXPECT_EQ on char pointers compares addresses, so the ALL array holds the same name pointers
    // as the class arrays, core first, then uncore.
    for (unsigned i = 0; i < core; ++i) {
        EXPECT_EQ(allNames[i], coreNames[i]);
    }
    for (unsigned i = 0; i < uncore; ++i) {
        EXPECT_EQ(allNames[core + i], uncoreNames[i]);
    }
    // Each ALL query builds a new array that the caller frees with free; only the arrays are freed
    // here, not the names in them.
    const char** second = PmuEventList(EVENT_CLASS_ALL, &all);
    EXPECT_NE(second, allNames);
    std::free(allNames);
    std::free(second);
}

TEST_F(CatalogueSimTest, UncoreEventsTakeTypeCodeAndCpuFromTheirDevice)
{
    if (m->uncore.empty()) {
        GTEST_SKIP() << "the machine has no uncore devices";
    }
    // The index is passed to UncoreType because each device's perf type depends on its position in
    // the machine.
    for (size_t i = 0; i < m->uncore.size(); ++i) {
        const qx::sim::UncoreDevice& device = m->uncore[i];
        for (const auto& [event, code] : device.events) {
            std::string name = device.name + "/" + event + "/";
            EvtPtr evt = Own(GetUncoreEvent(name.c_str(), 0));
            ASSERT_NE(evt, nullptr) << name;
            EXPECT_EQ(evt->type, m->UncoreType(i)) << name;
            EXPECT_EQ(evt->config, code) << name;
            // The event's CPU is the first CPU of the NUMA node the device belongs to.
            EXPECT_EQ(evt->cpumask, static_cast<int>(m->CpusOfNode(device.node).front())) << name;
            EXPECT_EQ(evt->pmuType, EVT_KIND_UNCORE);
            EXPECT_EQ(evt->name, name);
        }
    }
    // A real device with an unknown event name gives null.
    EXPECT_EQ(Own(GetUncoreEvent((m->uncore.front().name + "/no_such_event/").c_str(), 0)), nullptr);
}

TEST_F(CatalogueSimTest, UncoreEventCodesNeedAListedDevice)
{
    if (m->uncore.empty()) {
        GTEST_SKIP() << "the machine has no uncore devices";
    }
    const qx::sim::UncoreDevice& device = m->uncore.front();
    ASSERT_TRUE(IsListedDevice(device.name));
    // Hex 0x1b and decimal 27 are the same value, so both forms must give config 27.
    for (const std::string code : {"0x1b", "27"}) {
        std::string name = device.name + "/config=" + code + "/";
        EXPECT_TRUE(CheckUncoreRawEvent(name.c_str())) << name;
        EvtPtr evt = Own(GetUncoreRawEvent(name.c_str(), 1));
        ASSERT_NE(evt, nullptr) << name;
        EXPECT_EQ(evt->config, 27u);
        EXPECT_EQ(evt->type, m->UncoreType(0));
        EXPECT_EQ(evt->pmuType, EVT_KIND_UNCORE_RAW);
        EXPECT_EQ(evt->cpumask, static_cast<int>(m->CpusOfNode(device.node).front()));
    }
    // The check rejects a device prefix that is not listed, and a named event that is not in
    // config= form.
    EXPECT_FALSE(CheckUncoreRawEvent("qx_nodev/config=1/"));
    EXPECT_FALSE(CheckUncoreRawEvent((device.name + "/rx_ops_num/").c_str()));
    // Part of a listed name passes the check but names no device.
    std::string part = device.name.substr(0, device.name.size() - 1) + "/config=1/";
    EXPECT_TRUE(CheckUncoreRawEvent(part.c_str()));
    EXPECT_EQ(Own(GetUncoreRawEvent(part.c_str(), 0)), nullptr);
}

TEST_F(CatalogueSimTest, DeviceCpuMaskWithSeveralCpusGivesTheFirst)
{
    if (m->uncore.empty()) {
        GTEST_SKIP() << "the machine has no uncore devices";
    }
    const qx::sim::UncoreDevice& device = m->uncore.back();
    std::string cpumask = "/sys/devices/" + device.name + "/cpumask";
    // For the cpulist "2-3,6" the expected CPU is 2, the start of the first range.
    if (!WriteMachineFile(cpumask, "2-3,6\n")) {
        GTEST_SKIP() << "the machine's device files are read-only";
    }
    std::string name = device.name + "/" + device.events.begin()->first + "/";
    EvtPtr evt = Own(GetUncoreEvent(name.c_str(), 0));
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->cpumask, 2);
}

TEST_F(CatalogueSimTest, EveryNameFormResolvesThroughOneEntry)
{
    if (m->uncore.empty()) {
        GTEST_SKIP() << "the machine has no uncore devices";
    }
    if (!m->corePmu) {
        GTEST_SKIP() << "the machine has no core PMU";
    }
    const qx::sim::UncoreDevice& device = m->uncore.front();
    // One case per name form, each with the event kind and perf type it should resolve to.
    struct Case {
        std::string name;
        int kind;
        uint64_t type;
    };
    std::vector<Case> cases = {
        {"cs", EVT_KIND_CORE, 1},
        {m->coreEvents.begin()->first, EVT_KIND_CORE, qx::sim::CORE_PMU_TYPE},
        {"r11", EVT_KIND_CORE, 4},
        {device.name + "/" + device.events.begin()->first + "/", EVT_KIND_UNCORE, m->UncoreType(0)},
        {device.name + "/config=0x5/", EVT_KIND_UNCORE_RAW, m->UncoreType(0)},
        {"net:netif_rx", EVT_KIND_TRACE, 2},
    };
    for (const Case& c : cases) {
        EvtPtr evt = Own(PfmGetPmuEvent(c.name.c_str(), 0));
        ASSERT_NE(evt, nullptr) << c.name;
        EXPECT_EQ(evt->pmuType, c.kind) << c.name;
        EXPECT_EQ(evt->type, c.type) << c.name;
    }
    // An unknown trace point, and r followed by characters that are not hex, both give null.
    EXPECT_EQ(Own(PfmGetPmuEvent("qx:no_such_event", 0)), nullptr);
    EXPECT_EQ(Own(PfmGetPmuEvent("rz", 0)), nullptr);
}

TEST_F(CatalogueSimTest, SpeEventCarriesTheFilters)
{
    // On a machine without the SPE device the same call returns null, so it is made before that
    // check.
    EvtPtr spe = Own(PfmGetSpeEvent(0x700010007ull, 2, 96, SPE_SAMPLING));
    if (!m->spe) {
        EXPECT_EQ(spe, nullptr);
        return;
    }
    ASSERT_NE(spe, nullptr);
    EXPECT_EQ(spe->type, qx::sim::SPE_PMU_TYPE);
    // The three filter values pass through unchanged; an SPE event has no name and pmuType 0.
    EXPECT_EQ(spe->config, 0x700010007ull);
    EXPECT_EQ(spe->config1, 2u);
    EXPECT_EQ(spe->config2, 96u);
    EXPECT_EQ(spe->cpumask, -1);
    EXPECT_EQ(spe->pmuType, 0);
    EXPECT_EQ(spe->collectType, SPE_SAMPLING);
    EXPECT_EQ(spe->name, "");
}
