// The config token file written by the arming party, and file identities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

struct FileIdentity {
    uint64_t dev;
    uint64_t ino;
    uint64_t size;
    uint64_t mtime_ns;
};

struct GateConfig {
    char token[33];
    char boot_id[37];
    FileIdentity identity;
    int variant;  // index of the accepted magic line
};

// The process-wide loaded config and whether it was written in this boot.
extern GateConfig gate_config;
extern bool same_boot;

bool token_is_valid(const char* text);
// The text of a config token file (length bytes, no NUL among them) against
// the profile's magics; fills out (unspecified on false). Reads no file.
bool config_parse(const char* text, size_t length, GateConfig& out);

// Where config_parse gives up: the line (from 1) and what is wrong in it,
// one of "magic", "token", "boot", "dev", "ino", "size", "mtime_ns",
// "trailing" (more after the last line) or "crlf" (the line ends with a
// carriage return); what is nullptr for a valid text.
struct ConfigProblem {
    int line;
    const char* what;
};
ConfigProblem config_problem(const char* text, size_t length, GateConfig& out);

// The read buffer of a config token file: a longer file is invalid.
constexpr size_t CONFIG_TEXT_CAPACITY = 512;

// The text of <StateDir>/config, read with the bound a load uses (with the
// strict rule on the file when strict): bytes read or -1. For diagnostics;
// the loads keep their own held descriptor.
long read_config_text(char (&text)[CONFIG_TEXT_CAPACITY], bool strict);
bool config_load();
// The running kernel's boot id (36 characters and the terminator).
bool running_boot_id(char (&out)[37]);
bool config_unchanged();
bool file_matches_identity(const struct stat& status, const FileIdentity& identity);
