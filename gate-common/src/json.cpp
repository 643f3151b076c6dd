#include "gate/json.h"

#include <cstring>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void json_skip_space(JsonDoc& doc) {
    while (doc.pos < doc.length && is_space(doc.text[doc.pos])) doc.pos++;
}

bool json_scan_string(JsonDoc& doc, bool key_mode) {
    doc.pos++;
    if (doc.pos >= doc.length) return false;
    while (doc.pos < doc.length) {
        unsigned char c = static_cast<unsigned char>(doc.text[doc.pos]);
        if (c == '"') {
            doc.pos++;
            return true;
        }
        if (c < 0x20 || c >= 0x80) return false;
        if (c == '\\') {
            if (key_mode || doc.pos + 1 >= doc.length) return false;
            char e = doc.text[doc.pos + 1];
            if (e == 'u') {
                if (doc.pos + 6 > doc.length) return false;
                for (int i = 2; i < 6; i++)
                    if (!is_hex(doc.text[doc.pos + i])) return false;
                doc.pos += 6;
                continue;
            }
            if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return false;
            doc.pos += 2;
            continue;
        }
        doc.pos++;
    }
    return false;
}

bool json_scan_digits(JsonDoc& doc) {
    if (doc.pos >= doc.length || !is_digit(doc.text[doc.pos])) return false;
    while (doc.pos < doc.length && is_digit(doc.text[doc.pos])) doc.pos++;
    return true;
}

bool json_scan_number(JsonDoc& doc) {
    if (doc.pos >= doc.length) return false;
    char c = doc.text[doc.pos];
    if (c == '0') {
        doc.pos++;
    } else if (c >= '1' && c <= '9') {
        json_scan_digits(doc);
    } else {
        return false;
    }
    if (doc.pos < doc.length && doc.text[doc.pos] == '.') {
        doc.pos++;
        if (!json_scan_digits(doc)) return false;
    }
    if (doc.pos < doc.length && (doc.text[doc.pos] == 'e' || doc.text[doc.pos] == 'E')) {
        doc.pos++;
        if (doc.pos < doc.length && (doc.text[doc.pos] == '+' || doc.text[doc.pos] == '-'))
            doc.pos++;
        if (!json_scan_digits(doc)) return false;
    }
    return true;
}

bool json_scan_word(JsonDoc& doc, const char* word) {
    int n = static_cast<int>(std::strlen(word));
    if (doc.length - doc.pos < n) return false;
    if (std::memcmp(doc.text + doc.pos, word, static_cast<size_t>(n)) != 0) return false;
    doc.pos += n;
    return true;
}

bool same_span(const JsonDoc& doc, const JsonToken& a, const JsonToken& b) {
    int32_t n = a.end - a.start;
    return n == b.end - b.start &&
           std::memcmp(doc.text + a.start, doc.text + b.start, static_cast<size_t>(n)) == 0;
}

int json_scan_value(JsonDoc& doc, int depth);

bool json_scan_container(JsonDoc& doc, int index, int depth) {
    const bool object = doc.text[doc.pos] == '{';
    const char closer = object ? '}' : ']';
    doc.pos++;
    json_skip_space(doc);
    if (doc.pos < doc.length && doc.text[doc.pos] == closer) {
        doc.pos++;
        return true;
    }
    for (;;) {
        if (object) {
            json_skip_space(doc);
            if (doc.pos >= doc.length || doc.text[doc.pos] != '"') return false;
            if (doc.token_count == JSON_MAX_TOKENS) return false;
            int key = doc.token_count++;
            JsonToken& k = doc.tokens[key];
            k.start = doc.pos;
            k.count = 0;
            k.kind = '"';
            if (!json_scan_string(doc, true)) return false;
            k.end = doc.pos;
            k.next = key + 1;
            for (int other = index + 1; other < key; other = doc.tokens[other + 1].next)
                if (same_span(doc, doc.tokens[other], k)) return false;
            json_skip_space(doc);
            if (doc.pos >= doc.length || doc.text[doc.pos] != ':') return false;
            doc.pos++;
        }
        if (json_scan_value(doc, depth + 1) < 0) return false;
        doc.tokens[index].count++;
        json_skip_space(doc);
        if (doc.pos >= doc.length) return false;
        char c = doc.text[doc.pos];
        if (c == closer) {
            doc.pos++;
            return true;
        }
        if (c != ',') return false;
        doc.pos++;
    }
}

int json_scan_value(JsonDoc& doc, int depth) {
    json_skip_space(doc);
    if (depth > JSON_MAX_DEPTH || doc.token_count == JSON_MAX_TOKENS || doc.pos >= doc.length)
        return -1;
    int index = doc.token_count++;
    JsonToken& t = doc.tokens[index];
    t.start = doc.pos;
    t.count = 0;
    t.kind = doc.text[doc.pos];
    bool ok;
    switch (t.kind) {
    case '"': ok = json_scan_string(doc, false); break;
    case 't': ok = json_scan_word(doc, "true"); break;
    case 'f': ok = json_scan_word(doc, "false"); break;
    case 'n': ok = json_scan_word(doc, "null"); break;
    case '{':
    case '[': ok = json_scan_container(doc, index, depth); break;
    case '-':
        doc.pos++;
        ok = json_scan_number(doc);
        t.kind = '0';
        break;
    default:
        ok = json_scan_number(doc);
        t.kind = '0';
        break;
    }
    if (!ok) return -1;
    // The container scan may have filled later entries; t still refers to ours.
    t.end = doc.pos;
    t.next = doc.token_count;
    return index;
}

}  // namespace

bool json_parse_object(JsonDoc& doc, const char* text) {
    std::memset(&doc, 0, sizeof doc);
    size_t n = strnlen(text, JSON_MAX_TEXT + 1);
    if (n > static_cast<size_t>(JSON_MAX_TEXT)) return false;
    doc.text = text;
    doc.length = static_cast<int32_t>(n);
    if (json_scan_value(doc, 0) != 0) return false;
    if (doc.tokens[0].kind != '{') return false;
    json_skip_space(doc);
    return doc.pos == doc.length;
}

int json_find_member(const JsonDoc& doc, int object_index, const char* name) {
    if (object_index < 0 || object_index >= doc.token_count) return -1;
    const JsonToken& object = doc.tokens[object_index];
    if (object.kind != '{') return -1;
    size_t n = std::strlen(name);
    for (int key = object_index + 1; key < object.next; key = doc.tokens[key + 1].next) {
        const JsonToken& k = doc.tokens[key];
        if (static_cast<size_t>(k.end - k.start) == n + 2 &&
            std::memcmp(doc.text + k.start + 1, name, n) == 0)
            return key + 1;
    }
    return -1;
}

bool json_token_equals(const JsonDoc& doc, int index, const char* literal) {
    if (index < 0 || index >= doc.token_count) return false;
    const JsonToken& t = doc.tokens[index];
    size_t n = std::strlen(literal);
    return static_cast<size_t>(t.end - t.start) == n &&
           std::memcmp(doc.text + t.start, literal, n) == 0;
}
