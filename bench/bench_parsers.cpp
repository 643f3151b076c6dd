// The parsers of outside input beside a floor and a peer, on the same text:
// - JSON scanner (json_parse_object): the floor is one look at every byte;
//   the peers are json-c's tokener, a general parser, and jsmn, a tokenizer
//   into a fixed table like ours that validates less (no duplicate keys, no
//   number grammar, no escapes checked).
// - mountinfo reader (mountinfo_parse of a file into a table, and
//   mountinfo_visit, which hands each line on as the namespace scan reads
//   foreign tables): the floor reads the file and counts its lines; the peer
//   is util-linux's libmount table parser.
// Inputs: a launch envelope and an object at the token limit; the TV's table
// from the unit-test fixtures, a table at the 512-line limit, and this
// machine's own /proc/self/mountinfo. scripts/bench.sh turns the figures
// into ratios.
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <libmount.h>
#define JSMN_STATIC
#include <jsmn.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gate/json.h"
#include "gate/unique_fd.h"
#include "mountinfo.h"

using namespace c1gate;

namespace {

MountTable table;

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "bench_parsers: %s\n", what);
    std::exit(2);
}

std::string envelope_text() {
    return R"({"id":"com.webos.app.home","launchMode":"default","params":{"preload":false,)"
           R"("reason":"homeKey","displayAffinity":0},"preload":false})";
}

// 255 members with scalar values: 511 tokens, the most the table allows.
std::string full_object_text() {
    std::string text = "{";
    for (int i = 0; i < 255; i++) {
        if (i > 0) text += ",";
        text += "\"member" + std::to_string(i) + "\":" + std::to_string(i * 7919);
    }
    return text + "}";
}

// A table of 512 lines, as a busy system might show.
std::string full_table_text() {
    std::string text;
    for (int id = 1; id <= MOUNTINFO_MAX_ENTRIES; id++) {
        text += std::to_string(id) + " " + std::to_string(id == 1 ? 0 : 1) + " 0:" +
                std::to_string(20 + id) + " / " + (id == 1 ? std::string("/") : "/mnt/volume" + std::to_string(id)) +
                " rw,nosuid,nodev,relatime shared:" + std::to_string(id) +
                " - tmpfs tmpfs rw,size=102400k,mode=755\n";
    }
    return text;
}

std::string read_whole(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) give_up(path);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
}

// A file holding text, kept open for the whole run; its path is the fd's.
struct TextFile {
    UniqueFd fd;
    std::string path;
};

TextFile memory_file(const std::string& text) {
    TextFile file{UniqueFd(memfd_create("bench", MFD_CLOEXEC)), {}};
    if (!file.fd.valid() ||
        ::write(file.fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        give_up("memfd");
    file.path = "/proc/self/fd/" + std::to_string(file.fd.get());
    return file;
}

void json_ours(benchmark::State& state, const std::string* text) {
    static JsonDoc doc;
    for (auto _ : state) benchmark::DoNotOptimize(json_parse_object(doc, text->c_str()));
}

// One look at every byte, as any single-pass scanner needs at least.
void json_floor(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        const char* p = text->c_str();
        benchmark::DoNotOptimize(p);
        size_t marks = 0;
        for (; *p != '\0'; p++) marks += *p == '"' || *p == ':' || *p == ',';
        benchmark::DoNotOptimize(marks);
    }
}

void json_peer(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        json_object* object = json_tokener_parse(text->c_str());
        benchmark::DoNotOptimize(object);
        json_object_put(object);
    }
}

// jsmn with a table as large as ours.
void json_peer2(benchmark::State& state, const std::string* text) {
    static jsmntok_t tokens[JSON_MAX_TOKENS];
    for (auto _ : state) {
        jsmn_parser parser;
        jsmn_init(&parser);
        benchmark::DoNotOptimize(jsmn_parse(&parser, text->c_str(), text->size(), tokens, JSON_MAX_TOKENS));
    }
}

void mountinfo_ours(benchmark::State& state, const std::string* path) {
    int count = 0;
    for (auto _ : state) benchmark::DoNotOptimize(mountinfo_parse(path->c_str(), table, &count));
}

// The reader as the namespace scan uses it: each line handed on, no table.
void count_line(const MountInfoLine&, int, void* context) { ++*static_cast<int*>(context); }

void mountinfo_lines(benchmark::State& state, const std::string* path) {
    int count = 0;
    int lines = 0;
    for (auto _ : state) benchmark::DoNotOptimize(mountinfo_visit(path->c_str(), count_line, &lines, &count));
}

void mountinfo_floor(benchmark::State& state, const std::string* path) {
    for (auto _ : state) {
        UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
        char chunk[4096];
        ssize_t n;
        long lines = 0;
        while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0)
            for (const char* p = chunk; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(chunk + n - p)))) != nullptr; p++)
                lines++;
        benchmark::DoNotOptimize(lines);
    }
}

void mountinfo_peer(benchmark::State& state, const std::string* path) {
    for (auto _ : state) {
        libmnt_table* tb = mnt_new_table();
        benchmark::DoNotOptimize(mnt_table_parse_file(tb, path->c_str()));
        mnt_unref_table(tb);
    }
}

void check_json(const std::string& text) {
    static JsonDoc doc;
    json_object* object = json_tokener_parse(text.c_str());
    jsmn_parser parser;
    jsmn_init(&parser);
    static jsmntok_t tokens[JSON_MAX_TOKENS];
    const int jsmn_tokens = jsmn_parse(&parser, text.c_str(), text.size(), tokens, JSON_MAX_TOKENS);
    if (!json_parse_object(doc, text.c_str()) || object == nullptr || jsmn_tokens != doc.token_count)
        give_up("a JSON input is refused or tokenized differently");
    json_object_put(object);
}

void check_mountinfo(const std::string& path) {
    int count = 0;
    libmnt_table* tb = mnt_new_table();
    const bool peer = mnt_table_parse_file(tb, path.c_str()) == 0;
    const int peer_count = mnt_table_get_nents(tb);
    mnt_unref_table(tb);
    if (!mountinfo_parse(path.c_str(), table, &count) || !peer || count != peer_count)
        give_up("a mountinfo input is refused or read differently");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);

    static const std::string json_inputs[][2] = {
        {"envelope", envelope_text()},
        {"full_object", full_object_text()},
    };
    static const TextFile files[] = {
        memory_file(read_whole(GATES_FIXTURE_DIR "/tv.mountinfo")),
        memory_file(full_table_text()),
        memory_file(read_whole("/proc/self/mountinfo")),
    };
    static const std::string mountinfo_inputs[][2] = {
        {"tv", files[0].path},
        {"full_table", files[1].path},
        {"this_machine", files[2].path},
    };

    for (const auto& input : json_inputs) {
        check_json(input[1]);
        const std::string name = "json/" + input[0] + "/";
        benchmark::RegisterBenchmark((name + "ours").c_str(), json_ours, &input[1]);
        benchmark::RegisterBenchmark((name + "floor").c_str(), json_floor, &input[1]);
        benchmark::RegisterBenchmark((name + "peer").c_str(), json_peer, &input[1]);
        benchmark::RegisterBenchmark((name + "peer2").c_str(), json_peer2, &input[1]);
    }
    for (const auto& input : mountinfo_inputs) {
        check_mountinfo(input[1]);
        const std::string name = "mountinfo/" + input[0] + "/";
        benchmark::RegisterBenchmark((name + "ours").c_str(), mountinfo_ours, &input[1]);
        benchmark::RegisterBenchmark((name + "floor").c_str(), mountinfo_floor, &input[1]);
        benchmark::RegisterBenchmark((name + "peer").c_str(), mountinfo_peer, &input[1]);
        const std::string lines = "mountinfo_lines/" + input[0] + "/";
        benchmark::RegisterBenchmark((lines + "ours").c_str(), mountinfo_lines, &input[1]);
        benchmark::RegisterBenchmark((lines + "floor").c_str(), mountinfo_floor, &input[1]);
        benchmark::RegisterBenchmark((lines + "peer").c_str(), mountinfo_peer, &input[1]);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
