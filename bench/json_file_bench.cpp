// Loading and storing whole JSON files through the access layer, each against
// bare cJSON doing the same work in the same run.
//
// The layer takes a buffer per call (the file's size to load, 1 MiB to
// store); the bare baseline is what a program calling cJSON directly needs
// at least: a buffer it already holds, one read of the file and cJSON_Parse, or
// cJSON_PrintPreallocated and one write. Each iteration runs both, in
// alternating order; the reported time is the layer's, the counter
// "bare_cJSON" the baseline's time per iteration and "layer_vs_bare" the
// ratio of the two; "layer_faults" and "bare_faults" count the page faults
// per call (first touches of fresh memory), which tell where a difference
// comes from on a machine where a fault is dear.
#include <benchmark/benchmark.h>

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "JSON.h"

namespace {

// The documents: 1 KiB, 64 KiB, and the largest formatted text that
// json_dump_to_file can store (text and terminator fill the 1 MiB buffer).
constexpr size_t LARGEST_STORABLE_TEXT = JSON_FILE_BUFFER_SIZE - 1;
constexpr int64_t DOCUMENT_SIZES[] = {1024, 64 * 1024, (int64_t)LARGEST_STORABLE_TEXT};

struct Document {
    cJSON *tree;
    std::string load_path;  // holds the formatted text, for the parse benchmarks
    std::string store_path; // rewritten by the dump benchmarks
};

std::string scratch_dir;
std::map<int64_t, Document> documents;

size_t formatted_length(const cJSON *tree)
{
    char *text = cJSON_Print(tree);
    assert(text);
    size_t length = strlen(text);
    cJSON_free(text);
    return length;
}

// One interface entry of a network configuration, in the shape the appliance
// writes.
cJSON *interface_entry(int index)
{
    char address[32];
    snprintf(address, sizeof address, "10.%d.%d.1/24", index / 256 % 256, index % 256);
    cJSON *entry = cJSON_CreateObject();
    cJSON_AddBoolToObject(entry, "is_wan", index % 3 == 0);
    cJSON_AddBoolToObject(entry, "dhcp4", index % 2 == 0);
    cJSON_AddNumberToObject(entry, "mtu", 1500);
    cJSON *addresses = cJSON_AddArrayToObject(entry, "addresses");
    cJSON_AddItemToArray(addresses, cJSON_CreateString(address));
    cJSON_AddItemToArray(addresses, cJSON_CreateString("fd00::1/64"));
    cJSON *nameservers = cJSON_AddArrayToObject(entry, "nameservers");
    cJSON_AddItemToArray(nameservers, cJSON_CreateString("192.0.2.53"));
    cJSON_AddItemToArray(nameservers, cJSON_CreateString("198.51.100.53"));
    cJSON_AddStringToObject(entry, "note", "");
    return entry;
}

// A network configuration whose formatted text is exactly size bytes: entries
// up to just below the size, then the last entry's note padded to it (each
// character of a plain string adds one byte to the text).
cJSON *document_of_size(size_t size)
{
    cJSON *doc = cJSON_CreateObject();
    cJSON *ethernets = cJSON_AddObjectToObject(cJSON_AddObjectToObject(doc, "network"), "ethernets");
    int count = 0;
    cJSON *last = nullptr;
    auto add_entry = [&] {
        char name[32];
        snprintf(name, sizeof name, "eth%d", count);
        last = interface_entry(count++);
        cJSON_AddItemToObject(ethernets, name, last);
    };
    add_entry();
    size_t length = formatted_length(doc);
    const size_t room = 512;    // keeps the padding short and the document regular
    while (length + room < size) {
        // Entries grow with the digits of their index: fill half the gap at
        // a time so that the estimate never overshoots.
        size_t per_entry = length / (size_t)count;
        size_t more = (size - room - length) / per_entry / 2;
        for (size_t i = 0; i < (more > 0 ? more : 1); i++)
            add_entry();
        length = formatted_length(doc);
    }
    assert(length <= size);
    std::string padding(size - length, 'x');
    cJSON_SetValuestring(cJSON_GetObjectItem(last, "note"), padding.c_str());
    assert(formatted_length(doc) == size);
    return doc;
}

const Document &document(int64_t size)
{
    auto found = documents.find(size);
    if (found != documents.end())
        return found->second;

    Document d;
    d.tree = document_of_size((size_t)size);
    d.load_path = scratch_dir + "/load-" + std::to_string(size) + ".json";
    d.store_path = scratch_dir + "/store-" + std::to_string(size) + ".json";
    if (json_dump_to_file(d.tree, d.load_path.c_str()) != 0) {
        fprintf(stderr, "json_file_bench: cannot write %s\n", d.load_path.c_str());
        exit(1);
    }
    return documents.emplace(size, d).first->second;
}

// The caller-held buffer of the bare baseline: the largest text, its
// terminator, and the byte beyond it that cJSON's printer asks for.
char bare_buffer[JSON_FILE_BUFFER_SIZE + 1];

cJSON *bare_parse_from_file(const char *path)
{
    FILE *file = fopen(path, "r");
    if (!file)
        return nullptr;
    size_t length = fread(bare_buffer, 1, sizeof bare_buffer - 1, file);
    fclose(file);
    bare_buffer[length] = '\0';
    return cJSON_Parse(bare_buffer);
}

int bare_dump_to_file(cJSON *tree, const char *path)
{
    if (!cJSON_PrintPreallocated(tree, bare_buffer, sizeof bare_buffer, true))
        return -1;
    FILE *file = fopen(path, "w");
    if (!file)
        return -1;
    size_t length = strlen(bare_buffer);
    int ret = fwrite(bare_buffer, 1, length, file) == length ? 0 : -1;
    if (fclose(file) != 0)
        ret = -1;
    return ret;
}

using Clock = std::chrono::steady_clock;

long page_faults()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Runs work, adds its page faults to faults and returns its time; the
// count is taken outside the timed part.
template <typename Work>
double seconds_of(Work work, long &faults)
{
    long before = page_faults();
    Clock::time_point start = Clock::now();
    work();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    faults += page_faults() - before;
    return seconds;
}

// Runs layer and baseline once per iteration, alternating which goes first
// so that neither always finds the caches warmed by the other.
template <typename Layer, typename Bare>
void compare(benchmark::State &state, Layer layer, Bare bare)
{
    double layer_total = 0;
    double bare_total = 0;
    long layer_faults = 0;
    long bare_faults = 0;
    bool layer_first = false;
    for (auto _ : state) {
        layer_first = !layer_first;
        double bare_seconds = 0;
        if (!layer_first)
            bare_seconds = seconds_of(bare, bare_faults);
        double layer_seconds = seconds_of(layer, layer_faults);
        if (layer_first)
            bare_seconds = seconds_of(bare, bare_faults);
        state.SetIterationTime(layer_seconds);
        layer_total += layer_seconds;
        bare_total += bare_seconds;
    }
    state.counters["bare_cJSON"] = benchmark::Counter(bare_total, benchmark::Counter::kAvgIterations);
    state.counters["layer_vs_bare"] = bare_total > 0 ? layer_total / bare_total : 0;
    state.counters["layer_faults"] = benchmark::Counter((double)layer_faults, benchmark::Counter::kAvgIterations);
    state.counters["bare_faults"] = benchmark::Counter((double)bare_faults, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void json_parse_from_file(benchmark::State &state)
{
    const Document &d = document(state.range(0));
    compare(
        state,
        [&] {
            cJSON *tree = ::json_parse_from_file(d.load_path.c_str());
            if (!tree)
                abort();
            json_delete(tree);
        },
        [&] {
            cJSON *tree = bare_parse_from_file(d.load_path.c_str());
            if (!tree)
                abort();
            cJSON_Delete(tree);
        });
}

void json_dump_to_file(benchmark::State &state)
{
    const Document &d = document(state.range(0));
    compare(
        state,
        [&] {
            if (::json_dump_to_file(d.tree, d.store_path.c_str()) != 0)
                abort();
        },
        [&] {
            if (bare_dump_to_file(d.tree, d.store_path.c_str()) != 0)
                abort();
        });
}

void document_sizes(benchmark::internal::Benchmark *b)
{
    for (int64_t size : DOCUMENT_SIZES)
        b->Arg(size);
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(json_parse_from_file)->Apply(document_sizes);
BENCHMARK(json_dump_to_file)->Apply(document_sizes);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/json_file_bench.XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        perror("json_file_bench: mkdtemp");
        return 1;
    }
    scratch_dir = pattern;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (auto &entry : documents) {
        unlink(entry.second.load_path.c_str());
        unlink(entry.second.store_path.c_str());
        cJSON_Delete(entry.second.tree);
    }
    rmdir(scratch_dir.c_str());
    return 0;
}
