#pragma once

#include "src/common/metrics.h"
#include "src/common/qxstat_config.h"

#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>

const size_t SHOW_GAUGE_FAMILY_COUNT = 18;

// Presents each new metrics record as a text report, a CSV row or Prometheus gauges on "/metrics".
// Used by one thread; in exporter mode the HTTP workers read the gauges through prometheus-cpp's own
// locking while this thread sets them.
class Show
{
public:
    explicit Show(const QxStatConf& conf, std::ostream& out = std::cout, std::ostream& err = std::cerr);
    ~Show();
    Show(const Show&) = delete;
    Show& operator=(const Show&) = delete;

    // Shows the record when its loop count differs from the last one shown and its node count is
    // valid.
    void ShowMetrics(const SystemMetrics& metrics);
    // Writes the CSV header the first time in the process.
    void ShowCsvHeader();
    void ShowCsv(const SystemMetrics& metrics);
    void ShowNodeExporter(const SystemMetrics& metrics);
    // Starts the registry and the HTTP server; on failure reports it and leaves both unset so the
    // next record tries again.
    void InitPrometheusRegistry();
    void RegisterMetrics();

private:
    uint64_t lastLoopCnt = 0;
    QxStatConf conf;
    std::shared_ptr<prometheus::Registry> registry;
    std::unique_ptr<prometheus::Exposer> exposer;
    std::array<prometheus::Family<prometheus::Gauge>*, SHOW_GAUGE_FAMILY_COUNT> families{};
    std::ostream& out;
    std::ostream& err;
};
