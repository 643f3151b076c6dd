// The config token file written by the arming party, and file identities.
#pragma once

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
bool config_load();
bool config_unchanged();
bool file_matches_identity(const struct stat& status, const FileIdentity& identity);
