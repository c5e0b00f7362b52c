/*
 * Turns each new metrics record into one of three outputs, chosen by the configuration: a text
 * report, a CSV row or Prometheus gauges. ShowMetrics drops records that were already shown or
 * that have an impossible node count, then dispatches the rest. On its first record the exporter
 * path creates the registry, the HTTP server and all 18 gauge families; after that it only sets
 * gauge values. GAUGE_FAMILIES, ScalarGaugeValues and the families array share one order, so index
 * i in each refers to the same gauge.
 */
#include "src/show/show.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>

namespace
{

const int MIN_NUMA_NUM = 1;
const size_t EXPORTER_THREADS = 2;
const char* METRICS_URI = "/metrics";

struct GaugeFamilyInfo {
    const char* name;
    const char* help;
};

// Registration order; the first 16 are unlabelled, then the migration matrix and free memory per node.
const std::array<GaugeFamilyInfo, SHOW_GAUGE_FAMILY_COUNT> GAUGE_FAMILIES = {{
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
    {"tarvelin_numa_mig_mem", "Amount of memory migrated between NUMA nodes (in pages)"},
    {"tarvelin_numa_free_mem", "Free memory per NUMA node (in pages)"},
}};
// These three indexes follow the order of GAUGE_FAMILIES. Entries 0 to 15 take one unlabelled
// value each, entry 16 is labelled by src and dst, and entry 17 by node.
const size_t SCALAR_FAMILY_COUNT = 16;
const size_t MIGRATE_MATRIX_FAMILY = 16;
const size_t FREE_MEM_FAMILY = 17;

// Values of the unlabelled families, in registration order.
std::array<double, SCALAR_FAMILY_COUNT> ScalarGaugeValues(const SystemMetrics& m)
{
    const UncoreMetrics& uncore = m.uncoreMetrics;
    const TaskMetrics& task = m.taskMetrics;
    const MemMetrics& mem = m.memMetrics;
    // Each position here feeds families[i] at the same index. A new scalar gauge has to go in at
    // the same place here and in GAUGE_FAMILIES.
    return {static_cast<double>(m.loopCnt),           static_cast<double>(m.numaNum),
            static_cast<double>(uncore.intervalMs),   static_cast<double>(uncore.rxOpsNum),
            static_cast<double>(uncore.rxOuter),      static_cast<double>(uncore.rxSccl),
            static_cast<double>(uncore.numaScore),    static_cast<double>(task.threadsNum),
            static_cast<double>(task.bindSuccessNum), static_cast<double>(task.bindFailNum),
            static_cast<double>(task.migrateCostUs),  static_cast<double>(mem.migratedKb),
            static_cast<double>(mem.nonMigratedKb),   static_cast<double>(mem.failedProcNum),
            static_cast<double>(mem.failedMemKb),     static_cast<double>(mem.migrateCostUs)};
}

// civetweb reads an IPv6 listening address only in brackets.
std::string BindAddress(const std::string& ip, uint32_t port)
{
    const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    return host + ":" + std::to_string(port);
}

} // namespace

Show::Show(const QxStatConf& conf, std::ostream& out, std::ostream& err) : conf(conf), out(out), err(err) {}

Show::~Show()
{
    // The server is released before the registry it serves.
    exposer.reset();
    registry.reset();
}

void Show::ShowMetrics(const SystemMetrics& metrics)
{
    // The zeroed record that main substitutes for a failed read has loop count 0, the starting
    // value of lastLoopCnt, so it is skipped here. After a real record has been shown, its node
    // count of 0 stops it at the next check.
    if (metrics.loopCnt == lastLoopCnt) {
        return;
    }
    if (metrics.numaNum < MIN_NUMA_NUM || metrics.numaNum > METRICS_MAX_NUMA_NODES) {
        out << "numa num is invalid, numa num: " << metrics.numaNum << std::endl;
        return;
    }
    // This is set only after the node check, so a record with an invalid node count is reported
    // again on every poll until the loop count moves on.
    lastLoopCnt = metrics.loopCnt;
    switch (conf.exportType) {
    case EXPORT_TYPE_REPORT:
        out << GetSystemMetricsReport(metrics) << std::endl;
        break;
    case EXPORT_TYPE_CSV:
        ShowCsvHeader();
        ShowCsv(metrics);
        break;
    case EXPORT_TYPE_NODE_EXPORTER:
        ShowNodeExporter(metrics);
        break;
    }
}

void Show::ShowCsvHeader()
{
    // Function-local static, so the header is written once per process, even across several Show
    // objects or streams.
    static bool haveShowHeader = false;
    if (haveShowHeader) {
        return;
    }
    haveShowHeader = true;
    out << "loop_cnt,numa_num,uncore_interval_ms,"
        << "uncore_rx_ops_num, uncore_rx_outer_num, uncore_rx_sccl_num, uncore_numa_score,"
        << "task_threads_num, task_threads_bind_success_num, task_threads_bind_fail_num, task_migrate_cost_time,"
        << "mem_migrated_mem, mem_nonmigrated_mem, mem_migrate_fail_proc_num, mem_migrate_fail_mem_num, "
           "mem_migrate_cost_time"
        << std::endl;
}

void Show::ShowCsv(const SystemMetrics& metrics)
{
    const UncoreMetrics& uncore = metrics.uncoreMetrics;
    const TaskMetrics& task = metrics.taskMetrics;
    const MemMetrics& mem = metrics.memMetrics;
    // A fresh stream: the score needs the default six significant digits whatever `out` is set to.
    std::ostringstream row;
    row << metrics.loopCnt << "," << metrics.numaNum << "," << uncore.intervalMs << "," << uncore.rxOpsNum << ","
        << uncore.rxOuter << "," << uncore.rxSccl << "," << static_cast<double>(uncore.numaScore) << ","
        << task.threadsNum << "," << task.bindSuccessNum << "," << task.bindFailNum << "," << task.migrateCostUs << ","
        << mem.migratedKb << "," << mem.nonMigratedKb << "," << mem.failedProcNum << "," << mem.failedMemKb << ","
        << mem.migrateCostUs << ",";
    out << row.str() << std::endl;
}

void Show::ShowNodeExporter(const SystemMetrics& metrics)
{
    // The registry and server are created on the first exported record. After a failed start the
    // registry is unset again, so every later record retries the bind.
    if (!registry) {
        InitPrometheusRegistry();
        if (!registry) {
            return;
        }
    }
    if (families[0] == nullptr) {
        return;
    }
    const std::array<double, SCALAR_FAMILY_COUNT> values = ScalarGaugeValues(metrics);
    for (size_t i = 0; i < SCALAR_FAMILY_COUNT; ++i) {
        // Add with the same labels returns the existing series, so each record overwrites the
        // previous value.
        families[i]->Add({}).Set(values[i]);
    }
    // The tables hold METRICS_MAX_NUMA_NODES entries whatever node count the record claims.
    const int nodes = std::clamp(metrics.numaNum, 0, METRICS_MAX_NUMA_NODES);
    const MemMetrics& mem = metrics.memMetrics;
    // Only pairs with different nodes are exported. With 4 nodes that is 4 × 3 = 12 series.
    for (int src = 0; src < nodes; ++src) {
        for (int dst = 0; dst < nodes; ++dst) {
            if (dst == src) {
                continue;
            }
            families[MIGRATE_MATRIX_FAMILY]
                ->Add({{"src", std::to_string(src)}, {"dst", std::to_string(dst)}})
                .Set(static_cast<double>(mem.migrateMatrixKb[src][dst]));
        }
    }
    for (int node = 0; node < nodes; ++node) {
        families[FREE_MEM_FAMILY]->Add({{"node", std::to_string(node)}}).Set(static_cast<double>(mem.freeMemKb[node]));
    }
}

void Show::InitPrometheusRegistry()
{
    const std::string where = conf.ip + ":" + std::to_string(conf.port);
    try {
        registry = std::make_shared<prometheus::Registry>();
        // Any earlier server is dropped before the new one binds, so its port is free again.
        exposer.reset();
        exposer = std::make_unique<prometheus::Exposer>(BindAddress(conf.ip, conf.port), EXPORTER_THREADS);
        exposer->RegisterCollectable(registry, METRICS_URI);
        RegisterMetrics();
        return;
    } catch (const std::exception& e) {
        err << "Failed to initialize Prometheus exporter on " << where << ": " << e.what() << std::endl;
        err << "Please check if the port is already in use or try a different port." << std::endl;
    } catch (...) {
        err << "Failed to initialize Prometheus exporter on " << where << ": unknown error" << std::endl;
    }
    // Both handlers end here. With the registry unset and the families null, ShowNodeExporter
    // returns early and retries on the next record.
    exposer.reset();
    registry.reset();
    families.fill(nullptr);
}

void Show::RegisterMetrics()
{
    if (!registry) {
        return;
    }
    for (size_t i = 0; i < SHOW_GAUGE_FAMILY_COUNT; ++i) {
        // The registry owns each family, so these pointers are valid only while registry lives;
        // the failure path above nulls them when it drops it.
        families[i] =
            &prometheus::BuildGauge().Name(GAUGE_FAMILIES[i].name).Help(GAUGE_FAMILIES[i].help).Register(*registry);
    }
}
