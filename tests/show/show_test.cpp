/*
 * Tests the metrics viewer `Show` through its three outputs: the text report and the CSV rows
 * written to the given out stream, and a Prometheus exporter scraped over loopback HTTP. Each test
 * feeds records built by `SampleRecord(loop, nodes)` to `ShowMetrics`. The tests check that a
 * record is shown only when its loop count is new and its node count is accepted: 0, -1 and 17 are
 * rejected, and 16 is accepted. Scraped text goes through `ParseExposition` into an `Exposition`
 * of `GaugeFamily` values, so whole families can be compared; `Gunzip` inflates compressed
 * responses first. The last tests hand the served text to promtool and to a Prometheus server,
 * when these are installed.
 */
#include "src/show/show.h"

#include "tests/show/http_fixture.h"
#include "tests/show/metrics_fixture.h"
#include "tests/show/process_fixture.h"

#include <civetweb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// ---- Loopback HTTP and the exposition text.

const unsigned CIVETWEB_IPV6_FEATURE = 8;

// Inflates a whole gzip body into out and returns true only when the stream reached its end and
// every input byte was consumed, so trailing bytes or a truncated body fail.
bool Gunzip(const std::string& in, std::string& out)
{
    // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a raw
    // zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return false;
    }
    // zlib declares `next_in` as non-const, but inflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    char buf[4096];
    // Each round refills the 4 KiB buffer. The loop ends on `Z_STREAM_END`, on an error, or on
    // `Z_BUF_ERROR` when the input runs out before the end.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof(buf);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Whatever this round produced is kept, even when inflate has just reported an error.
        out.append(buf, sizeof(buf) - zs.avail_out);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END && zs.avail_in == 0;
}

// One family as read back from the exposition, compared whole so that a wrong help text, type or
// sample shows up in one assertion.
struct GaugeFamily {
    std::string help;
    std::string type;
    std::map<std::string, double> samples; // key: "k=v,k=v" sorted by label name; "" without labels

    bool operator==(const GaugeFamily& o) const { return help == o.help && type == o.type && samples == o.samples; }
};

// gtest finds this overload by argument-dependent lookup and uses it to print a family in failure
// messages, instead of a byte dump.
void PrintTo(const GaugeFamily& f, std::ostream* os)
{
    *os << "{help \"" << f.help << "\", type " << f.type << ",";
    for (const auto& [labels, value] : f.samples) {
        *os << " {" << labels << "}=" << value;
    }
    *os << "}";
}

// The parsed scrape, keeping both the order in which families were served and their contents by
// name.
struct Exposition {
    std::vector<std::string> order; // family names in the order served
    std::map<std::string, GaugeFamily> families;

    // The viewer's families in the order served, without the exposer's own.
    std::vector<std::string> ViewerFamilies() const
    {
        std::vector<std::string> names;
        for (const std::string& name : order) {
            // Only a prefix match at position 0 counts, so names that merely contain "tarvelin_"
            // are left out.
            if (name.rfind("tarvelin_", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }
};

// The exposition text, read strictly: HELP, TYPE, then the family's samples; anything else fails.
::testing::AssertionResult ParseExposition(const std::string& text, Exposition& result)
{
    // Lines are read one at a time, and `current` names the family whose HELP came last, which
    // every later TYPE and sample must belong to.
    std::istringstream in(text);
    std::string line;
    std::string current;
    while (std::getline(in, line)) {
        // The family name runs from column 7 to the next space. With no space, the whole rest of
        // the line is the name and the help is empty.
        if (line.rfind("# HELP ", 0) == 0) {
            size_t sp = line.find(' ', 7);
            current = line.substr(7, sp - 7);
            // A second HELP for a name already seen fails, so each family appears once.
            if (result.families.count(current) != 0) {
                return ::testing::AssertionFailure() << "family served twice: " << current;
            }
            result.order.push_back(current);
            result.families[current].help = sp == std::string::npos ? "" : line.substr(sp + 1);
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            // The line is rebuilt from `current` and its last word, so a TYPE naming any other
            // family, or appearing before any HELP, fails.
            if (line != "# TYPE " + current + " " + line.substr(line.rfind(' ') + 1)) {
                return ::testing::AssertionFailure() << "TYPE outside its family: " << line;
            }
            result.families[current].type = line.substr(line.rfind(' ') + 1);
            continue;
        }
        // A sample name ends at its label list or at the space before its value.
        size_t nameEnd = line.find_first_of("{ ");
        const std::string sampleName = line.substr(0, nameEnd);
        // Summaries (the exposer's own request latencies) add suffixed series to their family.
        const bool inFamily =
            sampleName == current || sampleName == current + "_count" || sampleName == current + "_sum";
        // This also rejects samples before the first HELP, and lines with neither a brace nor a
        // space, including blank lines.
        if (current.empty() || nameEnd == std::string::npos || !inFamily) {
            return ::testing::AssertionFailure() << "sample outside its family: " << line;
        }
        std::map<std::string, std::string> labels;
        size_t valuePos = nameEnd + 1;
        // Labels are parsed as `name="value"` pairs separated by commas, and the closing brace
        // must be followed by exactly one space before the value.
        if (line[nameEnd] == '{') {
            size_t close = line.find('}', nameEnd);
            if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != ' ') {
                return ::testing::AssertionFailure() << "bad labels: " << line;
            }
            std::string list = line.substr(nameEnd + 1, close - nameEnd - 1);
            size_t pos = 0;
            while (pos < list.size()) {
                size_t eq = list.find("=\"", pos);
                size_t endQuote = eq == std::string::npos ? eq : list.find('"', eq + 2);
                if (endQuote == std::string::npos) {
                    return ::testing::AssertionFailure() << "bad label: " << line;
                }
                // Storing into a std::map sorts the labels by name. For example,
                // `{src="0",dst="1"}` becomes the entries dst=1 and src=0.
                labels[list.substr(pos, eq - pos)] = list.substr(eq + 2, endQuote - eq - 2);
                pos = endQuote + 1;
                if (pos < list.size() && list[pos] == ',') {
                    ++pos;
                }
            }
            valuePos = close + 2;
        }
        // Plain samples start with an empty key, and suffixed ones start with the suffix and a
        // colon: a `_count` sample starts as "count:".
        std::string key = sampleName == current ? "" : sampleName.substr(current.size() + 1) + ":";
        for (const auto& [name, value] : labels) {
            // No comma is added right after the colon or at the start. For example, node="1"
            // yields "node=1", and dst and src yield "dst=1,src=0".
            key += (key.empty() || key.back() == ':' ? "" : ",") + name + "=" + value;
        }
        char* end = nullptr;
        const std::string valueText = line.substr(valuePos);
        double value = strtod(valueText.c_str(), &end);
        // strtod must consume the whole rest of the line, so a sample carrying a timestamp after
        // its value fails here.
        if (valueText.empty() || *end != '\0') {
            return ::testing::AssertionFailure() << "bad value: " << line;
        }
        // A repeated label set within one family fails instead of overwriting the first value.
        if (!result.families[current].samples.emplace(key, value).second) {
            return ::testing::AssertionFailure() << "sample served twice: " << line;
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- Fixtures.

QxStatConf ExporterConf(const std::string& ip, uint32_t port)
{
    // Every other field keeps its default, so only the export type, address and port are set.
    QxStatConf conf;
    conf.exportType = EXPORT_TYPE_NODE_EXPORTER;
    conf.ip = ip;
    conf.port = port;
    return conf;
}

class ExporterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A zero port means no free port was found, and the fixture stops there.
        port = FreePort();
        ASSERT_NE(port, 0);
        // The viewer writes into this fixture's streams, so tests can check exactly what reached
        // out and err.
        show = std::make_unique<Show>(ExporterConf("127.0.0.1", port), out, err);
    }

    Exposition Scrape()
    {
        HttpResponse response;
        Exposition exposition;
        // `EXPECT_*` rather than `ASSERT_*` keeps going after a failed check, so a test still gets
        // whatever was parsed.
        EXPECT_TRUE(HttpGet(port, "/metrics", "", response));
        EXPECT_EQ(response.status, 200);
        EXPECT_TRUE(ParseExposition(response.body, exposition)) << response.body;
        return exposition;
    }

    uint16_t port = 0;
    std::ostringstream out;
    std::ostringstream err;
    std::unique_ptr<Show> show;
};

// Name and help of the sixteen single-sample families, in the order they are expected to be
// served.
const char* const SCALAR_FAMILIES[][2] = {
    {"tarvelin_loop_count", "Number of tarvelin loop cycles"},
    {"tarvelin_numa_num", "Number of NUMA nodes"},
    {"tarvelin_uncore_interval_ms", "Uncore metrics collection interval in milliseconds"},
    {"tarvelin_uncore_rx_ops_num", "Number of uncore RX operations"},
    {"tarvelin_uncore_rx_outer_num", "Number of uncore RX outer operations"},
    {"tarvelin_uncore_rx_sccl_num", "Number of uncore RX SCCL operations"},
    {"tarvelin_uncore_numa_score", "NUMA score from uncore metrics"},
    {"tarvelin_task_threads_num", "Number of threads being tracked"},
    {"tarvelin_task_threads_bind_success_num", "Number of successful thread bind operations"},
    {"tarvelin_task_threads_bind_fail_num", "Number of failed thread bind operations"},
    {"tarvelin_task_migrate_cost_us", "Thread migration cost in microseconds"},
    {"tarvelin_mem_migrated", "Amount of memory migrated (in pages)"},
    {"tarvelin_mem_nonmigrated", "Amount of memory that failed to migrate (in pages)"},
    {"tarvelin_mem_migrate_fail_proc_num", "Number of processes that failed to migrate memory"},
    {"tarvelin_mem_migrate_fail_mem", "Amount of memory that failed to migrate (in pages)"},
    {"tarvelin_mem_migrate_cost_us", "Memory migration cost in microseconds"},
};

// ---- Report and CSV.

TEST(ShowTest, ReportShowsEachNewRecordWithAValidNodeCount)
{
    QxStatConf conf;
    std::ostringstream out;
    std::ostringstream err;
    Show show(conf, out, err);

    show.ShowMetrics(SampleRecord(0, 2));  // the loop count a fresh viewer has already "shown"
    show.ShowMetrics(SampleRecord(7, 0));  // rejected, and again on every call
    show.ShowMetrics(SampleRecord(7, 17)); // one node above the table
    show.ShowMetrics(SampleRecord(7, -1));
    show.ShowMetrics(SampleRecord(7, 2));
    show.ShowMetrics(SampleRecord(7, 2));
    // Same loop count as the record just shown, so nothing is printed even though the thread count
    // changed.
    SystemMetrics changedButSameLoop = SampleRecord(7, 1);
    changedButSameLoop.taskMetrics.threadsNum = 99;
    show.ShowMetrics(changedButSameLoop);
    // A new loop count with zeroed uncore and task figures. The expected text shows the three rx
    // lines left out for it.
    SystemMetrics idle = SampleRecord(8, 1);
    idle.uncoreMetrics = UncoreMetrics{0, 0, 0, 0, 1.0f};
    idle.taskMetrics = TaskMetrics{};
    idle.memMetrics.migratedKb = 0;
    idle.memMetrics.migrateCostUs = 0;
    show.ShowMetrics(idle);

    // The report gives rx counts per millisecond over the interval: 5000000 ops over 2000 ms
    // prints 2500, 40000 outer prints 20 and 60000 sccl prints 30. Free memory of 1024 kB prints
    // as 1 MB. The matrix includes its diagonal.
    EXPECT_EQ(out.str(), "numa num is invalid, numa num: 0\n"
                         "numa num is invalid, numa num: 17\n"
                         "numa num is invalid, numa num: -1\n"
                         "Show tarvelin metrics\n"
                         "  tarvelin loop count: 7\n"
                         "  numa num: 2\n"
                         "  page size(kb): 4\n"
                         "Uncore metrics\n"
                         "  interval(ms): 2000\n"
                         "  rx ops num  (ops/ms): 2500\n"
                         "  rx outer num(ops/ms): 20\n"
                         "  rx sccl num (ops/ms): 30\n"
                         "  numa score: 0.953125\n"
                         "Task metrics\n"
                         "  threads num: 12\n"
                         "  threads bind success num: 9\n"
                         "  threads bind fail num: 3\n"
                         "  migrate cost time(us): 1200\n"
                         "Mem metrics\n"
                         "  migrated memory(kb): 4096\n"
                         "  nonmigrated memory(kb): 256\n"
                         "  migrate failed process num: 2\n"
                         "  migrate failed memory(kb): 128\n"
                         "  migrate cost time(us): 2500\n"
                         "  numa migrate memory(src->dst, kB): \n"
                         "  src\\dst          0          1 \n"
                         "        0          0          1 \n"
                         "        1        100        101 \n"
                         "NUMA ID:                             0         1\n"
                         "Free memory(MB):                     1         2\n"
                         "Give up migrate memory(kB):          0         1\n"
                         "\n"
                         "Show tarvelin metrics\n"
                         "  tarvelin loop count: 8\n"
                         "  numa num: 1\n"
                         "  page size(kb): 4\n"
                         "Uncore metrics\n"
                         "  interval(ms): 0\n"
                         "  numa score: 1\n"
                         "Task metrics\n"
                         "  threads num: 0\n"
                         "  threads bind success num: 0\n"
                         "  threads bind fail num: 0\n"
                         "  migrate cost time(us): 0\n"
                         "Mem metrics\n"
                         "  migrated memory(kb): 0\n"
                         "  nonmigrated memory(kb): 256\n"
                         "  migrate failed process num: 2\n"
                         "  migrate failed memory(kb): 128\n"
                         "  migrate cost time(us): 0\n"
                         "  numa migrate memory(src->dst, kB): \n"
                         "  src\\dst          0 \n"
                         "        0          0 \n"
                         "NUMA ID:                             0\n"
                         "Free memory(MB):                     1\n"
                         "Give up migrate memory(kB):          0\n"
                         "\n");
    // The rejections go to out, not err.
    EXPECT_EQ(err.str(), "");
}

TEST(ShowTest, ReportAcceptsSixteenNodes)
{
    std::ostringstream out;
    std::ostringstream err;
    Show show(QxStatConf{}, out, err);
    show.ShowMetrics(SampleRecord(3, 16));
    // The whole output must equal the report text for the same record plus one blank line.
    EXPECT_EQ(out.str(), GetSystemMetricsReport(SampleRecord(3, 16)) + "\n");
}

// The header flag is process-wide, so every CSV case lives in this one test.
TEST(ShowTest, CsvPrintsTheHeaderOnceBeforeTheFirstRow)
{
    QxStatConf conf;
    conf.exportType = EXPORT_TYPE_CSV;
    std::ostringstream out;
    std::ostringstream err;
    Show show(conf, out, err);

    show.ShowMetrics(SampleRecord(5, 0)); // rejected before any row: no header yet
    EXPECT_EQ(out.str(), "numa num is invalid, numa num: 0\n");
    out.str("");

    // Zeroing the whole struct, padding included, leaves every field 0 except the two counts set
    // next.
    SystemMetrics onlyCounts;
    memset(&onlyCounts, 0, sizeof(onlyCounts));
    onlyCounts.loopCnt = 5;
    onlyCounts.numaNum = 1;
    show.ShowMetrics(onlyCounts);
    show.ShowMetrics(SampleRecord(6, 16));
    // Unsigned and signed extremes check that the CSV prints them without wrapping or clamping.
    SystemMetrics extremes = SampleRecord(UINT64_MAX, 2);
    extremes.uncoreMetrics.numaScore = 0.5f;
    extremes.uncoreMetrics.rxOpsNum = UINT64_MAX;
    extremes.taskMetrics.bindFailNum = -3;
    extremes.memMetrics.failedMemKb = INT32_MIN;
    show.ShowMetrics(extremes);
    SystemMetrics perfect = SampleRecord(9, 4);
    perfect.uncoreMetrics.numaScore = 1.0f;
    show.ShowMetrics(perfect);
    SystemMetrics third = SampleRecord(10, 4);
    third.uncoreMetrics.numaScore = 1.0f / 3.0f;
    show.ShowMetrics(third);

    // Each row ends with a comma and the header does not. Scores use six significant digits, so
    // 1/3 prints as 0.333333 and 1.0 prints as 1.
    EXPECT_EQ(
        out.str(),
        "loop_cnt,numa_num,uncore_interval_ms,uncore_rx_ops_num, uncore_rx_outer_num, uncore_rx_sccl_num, "
        "uncore_numa_score,task_threads_num, task_threads_bind_success_num, task_threads_bind_fail_num, "
        "task_migrate_cost_time,mem_migrated_mem, mem_nonmigrated_mem, mem_migrate_fail_proc_num, "
        "mem_migrate_fail_mem_num, mem_migrate_cost_time\n"
        "5,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n"
        "6,16,2000,5000000,40000,60000,0.953125,12,9,3,1200,4096,256,2,128,2500,\n"
        "18446744073709551615,2,2000,18446744073709551615,40000,60000,0.5,12,9,-3,1200,4096,256,2,-2147483648,2500,\n"
        "9,4,2000,5000000,40000,60000,1,12,9,3,1200,4096,256,2,128,2500,\n"
        "10,4,2000,5000000,40000,60000,0.333333,12,9,3,1200,4096,256,2,128,2500,\n");

    // A second viewer in the same process writes no second header.
    out.str("");
    // This second viewer gets the same configuration and the same streams.
    Show again(conf, out, err);
    again.ShowMetrics(SampleRecord(11, 1));
    EXPECT_EQ(out.str(), "11,1,2000,5000000,40000,60000,0.953125,12,9,3,1200,4096,256,2,128,2500,\n");
    EXPECT_EQ(err.str(), "");
}

// ---- Prometheus exporter.

TEST_F(ExporterTest, ServesEveryFamilyWithItsHelpTypeLabelsAndValues)
{
    // A single accepted record is enough to start the exporter and fill every gauge.
    show->ShowMetrics(SampleRecord(7, 2));
    Exposition got = Scrape();

    // Values in the order of SCALAR_FAMILIES, all from `SampleRecord(7, 2)`.
    const double scalarValues[] = {7, 2, 2000, 5000000, 40000, 60000, 0.953125, 12,
                                   9, 3, 1200, 4096,    256,   2,     128,      2500};
    std::vector<std::string> order;
    std::map<std::string, GaugeFamily> expected;
    for (size_t i = 0; i < 16; ++i) {
        order.push_back(SCALAR_FAMILIES[i][0]);
        expected[SCALAR_FAMILIES[i][0]] = {SCALAR_FAMILIES[i][1], "gauge", {{"", scalarValues[i]}}};
    }
    // With two nodes, only the two off-diagonal cells are exported, each labelled by source and
    // destination.
    order.push_back("tarvelin_numa_mig_mem");
    expected["tarvelin_numa_mig_mem"] = {
        "Amount of memory migrated between NUMA nodes (in pages)", "gauge", {{"dst=1,src=0", 1}, {"dst=0,src=1", 100}}};
    order.push_back("tarvelin_numa_free_mem");
    expected["tarvelin_numa_free_mem"] = {
        "Free memory per NUMA node (in pages)", "gauge", {{"node=0", 1024}, {"node=1", 2048}}};

    // Exact order and set of the viewer's families, with no extras and nothing missing.
    EXPECT_EQ(got.ViewerFamilies(), order);
    // Anything else served must be the exposer's own families.
    for (const std::string& name : got.order) {
        EXPECT_TRUE(name.rfind("tarvelin_", 0) == 0 || name.rfind("exposer_", 0) == 0) << name;
    }
    for (const std::string& name : order) {
        EXPECT_EQ(got.families[name], expected[name]) << name;
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST_F(ExporterTest, GaugesFollowNewRecordsAndKeepNodesALaterRecordNoLongerHas)
{
    show->ShowMetrics(SampleRecord(8, 16));
    Exposition sixteen = Scrape();
    const auto& matrix = sixteen.families["tarvelin_numa_mig_mem"].samples;
    // Sixteen nodes give 16 × 15 = 240 samples, because no node is paired with itself.
    EXPECT_EQ(matrix.size(), 16u * 15u);
    EXPECT_EQ(matrix.count("dst=3,src=3"), 0u);
    // The expected cells read as src*100+dst: 1500 for src 15 and dst 0, and 1415 for src 14 and
    // dst 15.
    EXPECT_EQ(matrix.at("dst=0,src=15"), 1500);
    EXPECT_EQ(matrix.at("dst=15,src=14"), 1415);
    EXPECT_EQ(sixteen.families["tarvelin_numa_free_mem"].samples.size(), 16u);
    EXPECT_EQ(sixteen.families["tarvelin_numa_free_mem"].samples.at("node=15"), 16384);

    SystemMetrics two = SampleRecord(9, 2);
    // The first index is the source, so this cell is served as dst=1,src=0 (checked below as -5).
    two.memMetrics.migrateMatrixKb[0][1] = -5;
    two.memMetrics.freeMemKb[0] = 7;
    two.memMetrics.freeMemKb[2] = 77; // beyond the record's node count: not exported
    show->ShowMetrics(two);
    // Same loop count, so this record must change nothing the exporter serves.
    SystemMetrics sameLoop = two;
    sameLoop.memMetrics.freeMemKb[1] = 99999;
    sameLoop.taskMetrics.threadsNum = 99999;
    show->ShowMetrics(sameLoop);

    Exposition after = Scrape();
    EXPECT_EQ(after.families["tarvelin_loop_count"].samples.at(""), 9);
    EXPECT_EQ(after.families["tarvelin_numa_num"].samples.at(""), 2);
    // 12 is the thread count of `two`; the 99999 from `sameLoop` was never taken.
    EXPECT_EQ(after.families["tarvelin_task_threads_num"].samples.at(""), 12);
    const auto& kept = after.families["tarvelin_numa_mig_mem"].samples;
    // The sample count stays 240: nodes the two-node record lacks keep the values from the
    // sixteen-node record.
    EXPECT_EQ(kept.size(), 16u * 15u);
    EXPECT_EQ(kept.at("dst=1,src=0"), -5);
    EXPECT_EQ(kept.at("dst=0,src=15"), 1500);
    const auto& free = after.families["tarvelin_numa_free_mem"].samples;
    EXPECT_EQ(free.at("node=0"), 7);
    EXPECT_EQ(free.at("node=1"), 2048);
    // Node 2 keeps 3072 from the earlier record, because 77 lay beyond `two`'s node count.
    EXPECT_EQ(free.at("node=2"), 3072);
    EXPECT_EQ(free.at("node=15"), 16384);
}

TEST_F(ExporterTest, CompressesWhenTheClientAsks)
{
    show->ShowMetrics(SampleRecord(7, 4));
    HttpResponse plain;
    ASSERT_TRUE(HttpGet(port, "/metrics", "", plain));
    // Without Accept-Encoding, the body is plain text and carries no Content-Encoding header.
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    EXPECT_NE(plain.body.find("tarvelin_loop_count 7"), std::string::npos);

    HttpResponse zipped;
    // The extra header is passed as a raw request line, ending in CRLF.
    ASSERT_TRUE(HttpGet(port, "/metrics", "Accept-Encoding: gzip\r\n", zipped));
    EXPECT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
    std::string inflated;
    ASSERT_TRUE(Gunzip(zipped.body, inflated));
    // The exposer's own request statistics move between the two scrapes; the viewer's gauges do not.
    Exposition fromPlain;
    Exposition fromZipped;
    ASSERT_TRUE(ParseExposition(plain.body, fromPlain));
    ASSERT_TRUE(ParseExposition(inflated, fromZipped));
    // Only the viewer's families are compared, and they must match exactly.
    ASSERT_EQ(fromZipped.ViewerFamilies(), fromPlain.ViewerFamilies());
    EXPECT_EQ(fromZipped.ViewerFamilies().size(), SHOW_GAUGE_FAMILY_COUNT);
    for (const std::string& name : fromPlain.ViewerFamilies()) {
        EXPECT_EQ(fromZipped.families[name], fromPlain.families[name]) << name;
    }
}

TEST_F(ExporterTest, NothingIsServedBeforeTheFirstRecord)
{
    HttpResponse response;
    // The request fails outright, because no server listens before a record is accepted.
    EXPECT_FALSE(HttpGet(port, "/metrics", "", response));
    show->ShowMetrics(SampleRecord(0, 2));
    show->ShowMetrics(SampleRecord(1, 17));
    EXPECT_FALSE(HttpGet(port, "/metrics", "", response));
    // Only the invalid record is reported. Loop 0 counts as already shown, so it neither prints
    // nor starts the exporter.
    EXPECT_EQ(out.str(), "numa num is invalid, numa num: 17\n");
}

TEST_F(ExporterTest, BusyPortIsReportedAndTriedAgainWithTheNextNewRecord)
{
    // Holding a listening socket on the fixture's port makes the exporter's bind fail.
    auto listener = std::make_unique<Socket>(AF_INET);
    sockaddr_in addr = Loopback(port);
    ASSERT_EQ(bind(listener->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener->fd, 4), 0);

    show->ShowMetrics(SampleRecord(7, 2));
    show->ShowMetrics(SampleRecord(7, 2)); // already taken as shown: no second try
    const std::string failure = "Failed to initialize Prometheus exporter on 127.0.0.1:" + std::to_string(port) +
                                ": null context when constructing CivetServer. Possible problem binding to port.\n"
                                "Please check if the port is already in use or try a different port.\n";
    // Each failed start writes this two-line message to err, naming the address and port.
    EXPECT_EQ(err.str(), failure);
    // A new loop count makes the viewer try to start the exporter again, and it fails again.
    show->ShowMetrics(SampleRecord(8, 2));
    EXPECT_EQ(err.str(), failure + failure);

    // Closing the listener frees the port for the next attempt.
    listener.reset();
    show->ShowMetrics(SampleRecord(9, 2));
    // The start with loop 9 succeeds silently, and that record is what gets served.
    EXPECT_EQ(err.str(), failure + failure);
    Exposition got = Scrape();
    EXPECT_EQ(got.families["tarvelin_loop_count"].samples.at(""), 9);
    EXPECT_EQ(got.ViewerFamilies().size(), SHOW_GAUGE_FAMILY_COUNT);
    EXPECT_EQ(out.str(), "");
}

TEST(ShowExporterTest, ServesOnAnIpv6Address)
{
    Socket probe(AF_INET6);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(addr);
    // Binding port 0 on ::1 lets the kernel choose a free port; failure means the host has no IPv6
    // loopback.
    if (bind(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    getsockname(probe.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin6_port);
    // The probe is closed so the chosen port is free for the viewer to bind.
    close(probe.fd);
    probe.fd = -1;

    std::ostringstream out;
    std::ostringstream err;
    Show show(ExporterConf("::1", port), out, err);
    show.ShowMetrics(SampleRecord(7, 2));
    // A zero result is taken to mean the HTTP server lacks IPv6, in which case the start must fail
    // with the usual message.
    if (mg_check_feature(CIVETWEB_IPV6_FEATURE) == 0) {
        EXPECT_EQ(err.str(), "Failed to initialize Prometheus exporter on ::1:" + std::to_string(port) +
                                 ": null context when constructing CivetServer. Possible problem binding to port.\n"
                                 "Please check if the port is already in use or try a different port.\n");
        GTEST_SKIP() << "the HTTP server is built without IPv6";
    }
    EXPECT_EQ(err.str(), "");

    Socket client(AF_INET6);
    // addr still holds ::1 and the chosen port, so this connects to the exporter itself.
    EXPECT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
}

// ---- Real peers: promtool and a Prometheus server.

TEST_F(ExporterTest, PromtoolAcceptsTheExposition)
{
    if (!OnPath("promtool")) {
        GTEST_SKIP() << "promtool is not installed";
    }
    show->ShowMetrics(SampleRecord(7, 2));
    HttpResponse response;
    ASSERT_TRUE(HttpGet(port, "/metrics", "", response));
    TempDir dir;
    // The body is saved so promtool can read it from stdin via the shell.
    std::ofstream(dir.path + "/metrics.txt") << response.body;

    // Status 3: the text parses and only the lint rules object, to the fixed family names alone.
    int status = std::system(
        ("promtool check metrics < " + dir.path + "/metrics.txt > " + dir.path + "/promtool.log 2>&1").c_str());
    // `std::system` returns a wait status, so the exit code is taken only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(ReadFile(dir.path + "/promtool.log"),
              "tarvelin_loop_count non-histogram and non-summary metrics should not have \"_count\" suffix\n"
              "tarvelin_mem_migrate_cost_us metric names should not contain abbreviated units\n"
              "tarvelin_task_migrate_cost_us metric names should not contain abbreviated units\n"
              "tarvelin_uncore_interval_ms metric names should not contain abbreviated units\n");
}

TEST_F(ExporterTest, PrometheusServerScrapesTheLoopCount)
{
    if (!OnPath("prometheus")) {
        GTEST_SKIP() << "prometheus is not installed";
    }
    show->ShowMetrics(SampleRecord(4242, 2));
    TempDir dir;
    // A second free port, for the Prometheus server's own API.
    const uint16_t serverPort = FreePort();
    ASSERT_NE(serverPort, 0);
    // Scrapes the exporter every second under job qxstat, so a result appears soon after the
    // server starts.
    std::ofstream(dir.path + "/prometheus.yml") << "global:\n"
                                                   "  scrape_interval: 1s\n"
                                                   "scrape_configs:\n"
                                                   "  - job_name: qxstat\n"
                                                   "    static_configs:\n"
                                                   "      - targets: ['127.0.0.1:"
                                                << port << "']\n";
    // Both output streams of the server go to one log, printed when the query never matches.
    Child server({"prometheus", "--config.file=" + dir.path + "/prometheus.yml",
                  "--storage.tsdb.path=" + dir.path + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(serverPort)},
                 dir.path + "/prometheus.log", dir.path + "/prometheus.log");
    ASSERT_GT(server.pid, 0);

    // In the query API's JSON, a sample's value is the quoted last element of its array, so this
    // matches the value 4242.
    const std::string wanted = "\"4242\"]";
    std::string last;
    // Polls the server's query API until the value shows up or HANG_LIMIT passes, keeping the last
    // body for the checks below.
    WaitFor(
        [&] {
            HttpResponse response;
            if (HttpGet(serverPort, "/api/v1/query?query=tarvelin_loop_count", "", response)) {
                last = response.body;
            }
            return last.find(wanted) != std::string::npos;
        },
        HANG_LIMIT);
    // The series must carry the job label from the configuration, proving it came from this
    // scrape.
    EXPECT_NE(last.find("\"job\":\"qxstat\""), std::string::npos) << last;
    EXPECT_NE(last.find(wanted), std::string::npos) << last << "\n" << ReadFile(dir.path + "/prometheus.log");
}

} // namespace
