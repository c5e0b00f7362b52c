// The PMU event set-up against the simulated PMU linked into this binary: which events each kind opens
// with which attributes, the uncore devices found in /sys/devices, the paused read and its interval,
// and the failures that stop or do not stop the start. Runs in simulated machines with one and two
// uncore devices ("hha" in their names) and none, without tracefs, so the network tracepoint is missing.
#include "tests/daemon/counting_model.h"
#include "tests/sim/machine_current.h"
#include "src/pmu_wrapper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

namespace
{

std::vector<std::string> g_lines;

void Capture(LogLevel level, const std::string& text)
{
    if (level >= LOG_LEVEL_WARN) {
        g_lines.push_back(text);
    }
}

int CountStartingWith(const std::string& start)
{
    return static_cast<int>(std::count_if(g_lines.begin(), g_lines.end(),
                                          [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

class PmuWrapperTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The wrapper copies the logger's functions when it is built, on its first use below.
        LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_COMMON, Capture, Capture);
    }
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        g_lines.clear();
        wrapper = PmuWrapper::GetInstance();
    }
    void TearDown() override
    {
        if (wrapper != nullptr) {
            wrapper->Close();
            wrapper->pmuDataInfos.clear();
        }
        simpmu::SetModel(nullptr);
        simpmu::ClearFaults();
        EXPECT_EQ(simpmu::LeakReport(), "");
    }

    // The (type, config) of the open uncore events, in opening order.
    static std::vector<std::pair<uint32_t, uint64_t>> UncoreEvents()
    {
        std::vector<std::pair<uint32_t, uint64_t>> events;
        for (uint64_t id : simpmu::FindEvents({})) {
            simpmu::EventInfo info = simpmu::Info(id);
            if (info.attr.type >= simpmu::UNCORE_PMU_TYPE_FIRST && info.attr.type <= simpmu::UNCORE_PMU_TYPE_LAST) {
                events.emplace_back(info.attr.type, info.attr.config);
            }
        }
        return events;
    }

    PmuWrapper* wrapper = nullptr;
};

TEST(PmuWrapperNames, ThreeEventsPerDeviceInDeviceOrder)
{
    EXPECT_EQ(UncoreEventNames({"lumo_sccl1_hha0", "lumo_sccl0_hha0"}),
              (std::vector<std::string>{"lumo_sccl1_hha0/rx_outer/", "lumo_sccl1_hha0/rx_sccl/",
                                        "lumo_sccl1_hha0/rx_ops_num/", "lumo_sccl0_hha0/rx_outer/",
                                        "lumo_sccl0_hha0/rx_sccl/", "lumo_sccl0_hha0/rx_ops_num/"}));
    EXPECT_TRUE(UncoreEventNames({}).empty());
}

TEST(PmuWrapperNames, DevicesAreTheDirectoriesNamingHhaInListingOrder)
{
    char pattern[] = "/tmp/qx-devices-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    for (const char* name : {"b_hha1", "hha", "a_hha0", "ddrc0", "x_HHA"}) {
        mkdir((dir + "/" + name).c_str(), 0755);
    }
    std::ofstream(dir + "/file_hha2") << "not a device\n";
    symlink((dir + "/a_hha0").c_str(), (dir + "/link_hha3").c_str());

    std::vector<std::string> listed;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "b_hha1" || name == "hha" || name == "a_hha0") {
            listed.push_back(name);
        }
    }
    EXPECT_EQ(ListHhaDevices(dir), listed);
    std::system(("rm -rf " + dir).c_str());
    EXPECT_TRUE(ListHhaDevices(dir).empty()) << "a directory that cannot be listed has no devices";
}

// Every device's three events, in the order /sys/devices lists the devices; a regular file with "hha"
// in its name is no device (the library would refuse its events and fail the start).
TEST_F(PmuWrapperTest, UncoreOpensEveryDevicesThreeEventsAndSkipsFiles)
{
    const auto& machine = *qx::sim::CurrentMachine();
    if (machine.uncore.empty()) {
        GTEST_SKIP() << "needs uncore devices";
    }
    std::ofstream("/sys/devices/zz_hha_file") << "not a device\n";
    std::map<std::string, uint32_t> typeOf;
    for (size_t i = 0; i < machine.uncore.size(); ++i) {
        typeOf[machine.uncore[i].name] = machine.UncoreType(i);
    }
    std::vector<std::pair<uint32_t, uint64_t>> expected;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir("/sys/devices"), closedir);
    while (const dirent* entry = readdir(listing.get())) {
        auto device = machine.uncore.begin();
        while (device != machine.uncore.end() && device->name != entry->d_name) {
            ++device;
        }
        if (device != machine.uncore.end() && device->name.find("hha") != std::string::npos) {
            for (const char* event : {"rx_outer", "rx_sccl", "rx_ops_num"}) {
                expected.emplace_back(typeOf[device->name], device->events.at(event));
            }
        }
    }
    const auto devices = std::count_if(machine.uncore.begin(), machine.uncore.end(),
                                       [](const auto& device) { return device.name.find("hha") != std::string::npos; });
    ASSERT_EQ(expected.size(), 3 * static_cast<size_t>(devices));

    ASSERT_TRUE(wrapper->Init({PMU_EVT_UNCORE}, 0));
    unlink("/sys/devices/zz_hha_file");
    EXPECT_EQ(UncoreEvents(), expected);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(PmuWrapperTest, EachKindOpensWithItsAttributes)
{
    if (!qx::sim::CurrentMachine()->spe) {
        GTEST_SKIP() << "needs SPE";
    }
    struct Case {
        unsigned spePeriod;
        uint64_t period;
    };
    for (const Case& c : {Case{0, 2048}, Case{4096, 4096}}) {
        ASSERT_TRUE(wrapper->Init({PMU_EVT_CYCLES_COUNTING, PMU_EVT_CYCLES_SAMPLING, PMU_EVT_SPE}, c.spePeriod));
        const auto spe = simpmu::FindEvents({simpmu::SPE_PMU_TYPE, {}, {}, -1});
        ASSERT_EQ(spe.size(), qx::sim::CurrentMachine()->CpuCount());
        const perf_event_attr attr = simpmu::Info(spe.front()).attr;
        EXPECT_EQ(attr.sample_period, c.period);
        EXPECT_EQ(attr.config, 0x700010007u);
        EXPECT_EQ(attr.config1, 2u);
        EXPECT_EQ(attr.config2, 96u);
        int sampling = 0;
        int counting = 0;
        for (uint64_t id : simpmu::FindEvents({})) {
            const perf_event_attr core = simpmu::Info(id).attr;
            if (simpmu::DeviceTypeOf(core.type) != simpmu::CORE_PMU_TYPE) {
                continue;
            }
            if (core.sample_period == 0) {
                ++counting;
            } else {
                ++sampling;
                EXPECT_EQ(core.freq, 1u);
                EXPECT_EQ(core.sample_freq, 100u);
            }
        }
        EXPECT_EQ(counting, static_cast<int>(spe.size()));
        EXPECT_EQ(sampling, static_cast<int>(spe.size()));
        wrapper->Close();
        wrapper->pmuDataInfos.clear();
    }
}

// The events are opened disabled and enabled only at the end of each read: the first read finds
// nothing counted and spans the time since the open; every read happens with the events paused.
TEST_F(PmuWrapperTest, ReadsArePausedAndTheFirstOneIsEmpty)
{
    if (qx::sim::CurrentMachine()->uncore.empty()) {
        GTEST_SKIP() << "needs uncore devices";
    }
    // Every uncore event (configs 0 to 2 in the simulated machine) counts 10 per enabled interval.
    auto model = std::make_shared<CountingModel>(std::map<uint64_t, uint64_t>{{0, 10}, {1, 10}, {2, 10}},
                                                 CountingModel::IsUncore);
    simpmu::SetModel(model);
    ASSERT_TRUE(wrapper->Init({PMU_EVT_UNCORE}, 0));
    const size_t events = UncoreEvents().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));

    PmuData* data = nullptr;
    int interval = -1;
    int count = wrapper->Read(PMU_EVT_UNCORE, &data, interval);
    ASSERT_EQ(count, static_cast<int>(events));
    EXPECT_GE(interval, 60);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(data[i].count, 0u) << data[i].eventName;
    }
    wrapper->Free(data);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    count = wrapper->Read(PMU_EVT_UNCORE, &data, interval);
    ASSERT_EQ(count, static_cast<int>(events));
    EXPECT_GE(interval, 30) << "the second read covers the time since the first";
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(data[i].count, 10u) << data[i].eventName;
    }
    wrapper->Free(data);
    EXPECT_EQ(model->ReadsWhileEnabled(), 0);
    for (uint64_t id : simpmu::FindEvents({})) {
        EXPECT_TRUE(simpmu::Info(id).enabled) << "counting again after the read";
    }
}

TEST_F(PmuWrapperTest, AFailedPauseIsLoggedAndTheReadGoesOn)
{
    if (qx::sim::CurrentMachine()->uncore.empty()) {
        GTEST_SKIP() << "needs uncore devices";
    }
    ASSERT_TRUE(wrapper->Init({PMU_EVT_UNCORE}, 0));
    simpmu::FailIoctl({}, PERF_EVENT_IOC_DISABLE, EIO);
    PmuData* data = nullptr;
    int interval = 0;
    const int count = wrapper->Read(PMU_EVT_UNCORE, &data, interval);
    EXPECT_EQ(count, static_cast<int>(UncoreEvents().size()));
    wrapper->Free(data);
    EXPECT_EQ(CountStartingWith("Read event pmu_uncore_collector::uncore:: failed, reason is: "), 1);
}

// Without the network tracepoint the start goes on; the kind yields nothing and touches nothing.
TEST_F(PmuWrapperTest, AMissingNetworkTracepointDoesNotFailTheStart)
{
    if (qx::sim::CurrentMachine()->uncore.empty()) {
        GTEST_SKIP() << "needs uncore devices";
    }
    ASSERT_TRUE(wrapper->Init({PMU_EVT_UNCORE, PMU_EVT_NETIF_RX}, 0));
    EXPECT_EQ(CountStartingWith("OpenNetifRx failed, reason is: "), 1);
    PmuData* untouched = reinterpret_cast<PmuData*>(0x1);
    int interval = 12345;
    EXPECT_EQ(wrapper->Read(PMU_EVT_NETIF_RX, &untouched, interval), 0);
    EXPECT_EQ(untouched, reinterpret_cast<PmuData*>(0x1));
    EXPECT_EQ(interval, 12345);
    EXPECT_EQ(wrapper->Read(PMU_EVT_CYCLES_COUNTING, &untouched, interval), 0) << "a kind never opened";
    wrapper->Close();
    EXPECT_EQ(wrapper->Read(PMU_EVT_UNCORE, &untouched, interval), 0) << "a closed kind is no longer read";
}

// Without uncore devices the start fails with their text, and what did open is closed again.
TEST_F(PmuWrapperTest, NoUncoreDeviceFailsTheStartAndClosesTheRest)
{
    if (!qx::sim::CurrentMachine()->uncore.empty()) {
        GTEST_SKIP() << "needs a machine without uncore devices";
    }
    EXPECT_FALSE(wrapper->Init({PMU_EVT_CYCLES_SAMPLING, PMU_EVT_UNCORE}, 0));
    EXPECT_EQ(g_lines, (std::vector<std::string>{"uncore hha devices don't exist."}));
    EXPECT_TRUE(simpmu::FindEvents({}).empty());
}

} // namespace
