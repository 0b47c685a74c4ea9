// A main() for benchmarks that run an anchor in the same run: a well-known tool
// doing the same work on the same input (coreutils md5sum, Python's
// configparser). After the usual console table it prints, for each pair of ours
// and its anchor that both ran, the anchor's wall time over ours: above 1, ours
// is faster. Wall time, because an anchor runs as a child process.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct AnchorPair {
    std::string ours;    // run name without the time suffix, e.g. "BM_Read/10000"
    std::string anchor;
};

class AnchorRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += '/' + run.run_name.args;
            m_wallSeconds[name] = run.real_accumulated_time / double(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios(const std::vector<AnchorPair> &pairs) const
    {
        for (const AnchorPair &pair : pairs) {
            const auto ours = m_wallSeconds.find(pair.ours);
            const auto anchor = m_wallSeconds.find(pair.anchor);
            if (ours == m_wallSeconds.end() || anchor == m_wallSeconds.end() || ours->second <= 0)
                continue;
            std::printf("ratio %s / %s: %.2f (anchor's wall time over ours; above 1 ours is faster)\n",
                        pair.anchor.c_str(), pair.ours.c_str(), anchor->second / ours->second);
        }
    }

private:
    std::map<std::string, double> m_wallSeconds;  // per iteration
};

inline int runWithAnchors(int argc, char **argv, const std::vector<AnchorPair> &pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    AnchorRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    benchmark::Shutdown();
    return 0;
}
