/*
 * Collects checks and facts in the fixed arrays of a Report and renders them in the order they
 * were added. Only detail and value are formatted into the report; section, id, fix and key are
 * kept as pointers, so their strings must outlive it. The counts must be zero before the first
 * add. Both renderers take their verdict from report_passed and end in finish_output, which tells
 * whether the output was written.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace doctor {

namespace {

void format_into(char (&out)[DETAIL_CAPACITY], const char* format, va_list args) {
    // A longer detail is cut: it only explains, the id carries the verdict.
    const int n = std::vsnprintf(out, sizeof out, format, args);
    // After an error the buffer's content is not defined, so it is made an empty string that the
    // printers can read.
    if (n < 0) out[0] = '\0';
}

// A JSON string of text, quotes included. A byte outside printable ASCII
// (a file name need not be UTF-8) is written as \u00XX of its value, so that
// the document stays valid whatever the names hold.
void put_json_string(const char* text) {
    std::fputc('"', stdout);
    // Read as unsigned, a byte such as 0xe9 compares as 233. As a negative char it would be
    // widened to an int with its upper bits set, and the escape would come out longer than four
    // digits.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; c++) {
        if (*c == '"' || *c == '\\') {
            std::fputc('\\', stdout);
            std::fputc(*c, stdout);
        } else if (*c < 0x20 || *c >= 0x7f) {
            std::fprintf(stdout, "\\u%04x", *c);
        } else {
            std::fputc(*c, stdout);
        }
    }
    std::fputc('"', stdout);
}

// The printing calls do not test their results one by one. The stream's error flag stays set after
// a failed write, so one test here covers them all, and the flush brings out errors of bytes still
// buffered.
bool finish_output() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

}  // namespace

void add_check(Report& report, const char* section, const char* id, bool pass, const char* fix,
               const char* detail_format, ...) {
    if (report.check_count >= MAX_CHECKS) {
        report.truncated = true;
        return;
    }
    Check& check = report.checks[report.check_count++];
    check.section = section;
    check.id = id;
    check.pass = pass;
    // A passing check or a null fix gets an empty string, so the printers can read fix without
    // testing for null.
    check.fix = pass || fix == nullptr ? "" : fix;
    va_list args;
    va_start(args, detail_format);
    format_into(check.detail, detail_format, args);
    va_end(args);
}

void add_fact(Report& report, const char* section, const char* key, const char* value_format, ...) {
    if (report.fact_count >= MAX_FACTS) {
        report.truncated = true;
        return;
    }
    Fact& fact = report.facts[report.fact_count++];
    fact.section = section;
    fact.key = key;
    va_list args;
    va_start(args, value_format);
    format_into(fact.value, value_format, args);
    va_end(args);
}

bool report_passed(const Report& report) {
    if (report.truncated) return false;
    // Facts have no say in the verdict, and a report without checks passes.
    for (int i = 0; i < report.check_count; i++)
        if (!report.checks[i].pass) return false;
    return true;
}

bool print_text(const Report& report) {
    const char* section = "";
    for (int i = 0; i < report.check_count; i++) {
        const Check& check = report.checks[i];
        // A heading is printed whenever the section differs from the one before, so the checks of
        // one section must be added together to stand under a single heading.
        if (std::strcmp(section, check.section) != 0) {
            section = check.section;
            std::printf("%s%s\n", i == 0 ? "" : "\n", section);
        }
        std::printf("  %s  %-28s %s\n", check.pass ? "pass" : "FAIL", check.id, check.detail);
        if (!check.pass && check.fix[0] != '\0') std::printf("        fix: %s\n", check.fix);
    }
    section = "";
    for (int i = 0; i < report.fact_count; i++) {
        const Fact& fact = report.facts[i];
        if (std::strcmp(section, fact.section) != 0) {
            section = fact.section;
            std::printf("\n%s facts\n", section);
        }
        // Multi-line values (the identity lines) are indented as a block.
        if (std::strchr(fact.value, '\n') == nullptr) {
            std::printf("  %s: %s\n", fact.key, fact.value);
            continue;
        }
        std::printf("  %s:\n", fact.key);
        // Each turn prints up to the next line feed and steps over it. For "ab\ncd\n" the length
        // is 2 and the step 3, twice; the closing line feed therefore adds no empty line.
        for (const char* line = fact.value; *line != '\0';) {
            const char* end = std::strchr(line, '\n');
            const int length = end == nullptr ? static_cast<int>(std::strlen(line)) : static_cast<int>(end - line);
            std::printf("    %.*s\n", length, line);
            line += length + (end == nullptr ? 0 : 1);
        }
    }
    std::printf("\n%s\n", report_passed(report) ? "all checks pass" : "some checks FAIL");
    return finish_output();
}

bool print_json(const Report& report) {
    std::printf("{\"passed\":%s,\"truncated\":%s,\"checks\":[", report_passed(report) ? "true" : "false",
                report.truncated ? "true" : "false");
    for (int i = 0; i < report.check_count; i++) {
        const Check& check = report.checks[i];
        std::printf("%s{\"section\":", i == 0 ? "" : ",");
        put_json_string(check.section);
        std::printf(",\"id\":");
        put_json_string(check.id);
        std::printf(",\"pass\":%s,\"detail\":", check.pass ? "true" : "false");
        put_json_string(check.detail);
        std::printf(",\"fix\":");
        put_json_string(check.fix);
        std::printf("}");
    }
    std::printf("],\"facts\":[");
    for (int i = 0; i < report.fact_count; i++) {
        const Fact& fact = report.facts[i];
        std::printf("%s{\"section\":", i == 0 ? "" : ",");
        put_json_string(fact.section);
        std::printf(",\"key\":");
        put_json_string(fact.key);
        std::printf(",\"value\":");
        put_json_string(fact.value);
        std::printf("}");
    }
    std::printf("]}\n");
    return finish_output();
}

}  // namespace doctor
