// Single-pass validating scanner for one small JSON object. Tokens are byte
// spans into the caller's text; nothing is decoded or allocated.
#pragma once

#include <cstdint>

constexpr int JSON_MAX_TEXT = 16384;
constexpr int JSON_MAX_TOKENS = 512;
constexpr int JSON_MAX_DEPTH = 16;

struct JsonToken {
    int32_t start;  // first byte; the opening quote of a string
    int32_t end;    // one past the last byte
    int32_t next;   // index of the first token after this token's subtree
    int32_t count;  // members of an object, elements of an array
    char kind;      // '{' '[' '"' '0' 't' 'f' 'n'
};

struct JsonDoc {
    const char* text;
    int32_t pos;
    int32_t length;
    int32_t token_count;
    JsonToken tokens[JSON_MAX_TOKENS];
};

// True when text is exactly one JSON object within every limit.
bool json_parse_object(JsonDoc& doc, const char* text);
// Index of the member's value token, or -1.
int json_find_member(const JsonDoc& doc, int object_index, const char* name);
// True when the raw span of the token equals literal byte for byte.
bool json_token_equals(const JsonDoc& doc, int index, const char* literal);
