// What the doctor found: named checks with pass or fail, facts worth
// showing, and the rendering of both as text for a person or as one JSON
// document.
#pragma once

#include <cstddef>

namespace doctor {

constexpr int MAX_CHECKS = 128;
constexpr int MAX_FACTS = 48;
constexpr size_t DETAIL_CAPACITY = 384;

struct Check {
    const char* section;  // "c1-gate", "c1-keyfilter", "lifecycle", ...
    const char* id;       // stable name, e.g. "state_dir.private"
    bool pass;
    char detail[DETAIL_CAPACITY];  // what was found, in words
    const char* fix;               // the call or change that clears a failure, or ""
};

struct Fact {
    const char* section;
    const char* key;
    char value[DETAIL_CAPACITY];
};

struct Report {
    int check_count;
    Check checks[MAX_CHECKS];
    int fact_count;
    Fact facts[MAX_FACTS];
    bool truncated;  // more checks or facts than fit; the exit status says failed
};

// Adds a check; detail is a printf format. The entry is dropped (and the
// report marked truncated) when the table is full.
void add_check(Report& report, const char* section, const char* id, bool pass, const char* fix,
               const char* detail_format, ...) __attribute__((format(printf, 6, 7)));

void add_fact(Report& report, const char* section, const char* key, const char* value_format, ...)
    __attribute__((format(printf, 4, 5)));

// True when every check passed and nothing was dropped.
bool report_passed(const Report& report);

// Prints the report on standard output: lines for a person, or one JSON
// document. True when the whole output was written.
bool print_text(const Report& report);
bool print_json(const Report& report);

}  // namespace doctor
