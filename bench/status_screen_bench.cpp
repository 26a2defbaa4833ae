// The status screen's encoders and one whole status cycle.
//
// The cycle (show_serial) runs its seven bmon commands and sar through the
// shell exactly as the daemon does, with stand-ins from bench/stubs/instant
// first on PATH that answer at once, so that the figure is the daemon's own
// cost of a cycle and of the processes it starts, not the tools' sampling
// time. The "CPU" column is this process alone (the daemon's share); the
// counter "children_cpu" is the CPU time of the shells, timeout and stand-ins
// per cycle.
//
// show_serial reads fixed paths: "/proc/uptime", the thermal zone and the
// network configuration. Run outside the sandbox, the thermal file and the
// configuration are usually missing; the cycle then reports that and goes on.
// Its reports are sent to /dev/null while it is measured.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "StrToHex_test.h"

namespace {

void StringToShow_model_row(benchmark::State &state)
{
    PanelFrame frame;
    for (auto _ : state) {
        StringToShow("MODEL:KVR28640-E   Ver:2.3.4", &frame, 1);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(StringToShow_model_row);

void StringToShow_cut_text(benchmark::State &state)
{
    // Longer than a frame holds: cut to the longest text whose checksum fits.
    const char *text = "Upl:1.0000K   Downl:15.625K   and more than fits";
    PanelFrame frame;
    for (auto _ : state) {
        StringToShow(text, &frame, 3);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(StringToShow_cut_text);

void bytes_per_sec_to_str(benchmark::State &state)
{
    // One rate of each unit, as a cycle converts two of them.
    const float rates[] = {100.0f, 2000.0f, 5.0e6f, 2.0e9f};
    char text[RATE_TEXT_SIZE];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::bytes_per_sec_to_str(text, rates[i]));
        i = (i + 1) % (sizeof rates / sizeof rates[0]);
    }
}
BENCHMARK(bytes_per_sec_to_str);

double children_cpu_seconds()
{
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Sends standard output and error to /dev/null for as long as it lives.
struct QuietReports {
    int saved_out = -1;
    int saved_err = -1;
    QuietReports()
    {
        fflush(stdout);
        fflush(stderr);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        saved_out = dup(STDOUT_FILENO);
        saved_err = dup(STDERR_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietReports()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, STDOUT_FILENO);
        dup2(saved_err, STDERR_FILENO);
        close(saved_out);
        close(saved_err);
    }
};

void show_serial_cycle(benchmark::State &state)
{
    PanelFrame frames[4];
    double children_before = children_cpu_seconds();
    {
        QuietReports quiet;
        for (auto _ : state) {
            ::show_serial(&frames[0], &frames[1], &frames[2], &frames[3]);
            benchmark::DoNotOptimize(frames);
        }
    }
    state.counters["children_cpu"] = benchmark::Counter(children_cpu_seconds() - children_before,
                                                        benchmark::Counter::kAvgIterations);
}
BENCHMARK(show_serial_cycle)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // As the daemon does: the tools print what the parsers read.
    setenv("LC_ALL", "C", 1);
    const char *path = getenv("PATH");
    std::string stub_path = std::string(PANEL_BENCH_STUBS "/instant:") + (path ? path : "/usr/bin:/bin");
    setenv("PATH", stub_path.c_str(), 1);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
