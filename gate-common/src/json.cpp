/*
 * Checks that a text is exactly one JSON object and records every key and value as a token holding
 * offsets into that text, with nothing copied or decoded. Parsing is recursive descent:
 * json_scan_value claims a token and hands objects and arrays to json_scan_container, which calls
 * it back for each member. The scanners share doc.pos and move it past what they accept. Lookups
 * then walk the token array through the next links, so the text must outlive the JsonDoc.
 */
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

// Starts on the opening quote and ends just past the closing one. Only printable ASCII and DEL
// pass unescaped. Keys may hold no escapes, so equal keys always have equal bytes and a plain byte
// comparison finds duplicates.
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
            // strchr also matches the terminating NUL of its list, so a NUL after the backslash
            // needs its own test.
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

// Checks the form only; no value is computed. After a leading 0 no digit is taken: in 01 the scan
// stops at the 1, which the caller then refuses because it is neither a comma nor a closer.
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

// What follows the word is left to the caller: truex passes here and fails at the x.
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

// Up to this many earlier keys, a new key is compared with each of them;
// from then on the object's keys go into a hashed set, so that the largest
// object costs about one lookup per key instead of one comparison per pair.
constexpr int32_t PLAIN_KEY_CHECKS = 8;
// At least twice the keys a document can hold (each key needs a value).
constexpr uint32_t KEY_SLOTS = 512;
static_assert(KEY_SLOTS >= JSON_MAX_TOKENS, "at most half the slots are ever used");
static_assert(JSON_MAX_TOKENS <= 0x10000, "token indexes fit 16 bits of a slot");

// The keys of the larger objects of one parse, set up only when an object
// grows past PLAIN_KEY_CHECKS keys. A slot holds object index << 16 | key
// index; 0 is free (a key never has index 0).
struct KeySet {
    // Whether slots has been cleared during this parse.
    bool ready;
    uint32_t slots[KEY_SLOTS];
};

struct Scan {
    JsonDoc& doc;
    KeySet& keys;  // left uncleared until an object needs it
};

// The object's index seeds the hash, so the same key in different objects usually starts at
// different slots. The final mask works because KEY_SLOTS is a power of two.
uint32_t key_slot(const JsonDoc& doc, int object, const JsonToken& key) {
    uint32_t hash = 2166136261u ^ static_cast<uint32_t>(object);  // FNV-1a
    for (int32_t i = key.start; i < key.end; i++) {
        hash ^= static_cast<unsigned char>(doc.text[i]);
        hash *= 16777619u;
    }
    return hash & (KEY_SLOTS - 1);
}

// False when the object already holds the key; otherwise remembers it.
bool remember_key(Scan& scan, int object, int key) {
    const JsonDoc& doc = scan.doc;
    uint32_t slot = key_slot(doc, object, doc.tokens[key]);
    // Linear probing, wrapping at the end of the table; it terminates because free slots always
    // remain.
    for (;; slot = (slot + 1) & (KEY_SLOTS - 1)) {
        const uint32_t held = scan.keys.slots[slot];
        if (held == 0) break;
        if (static_cast<int>(held >> 16) == object &&
            same_span(doc, doc.tokens[held & 0xffffu], doc.tokens[key]))
            return false;
    }
    // For example, key 5 of object 2 is stored as 0x20005.
    scan.keys.slots[slot] = static_cast<uint32_t>(object) << 16 | static_cast<uint32_t>(key);
    return true;
}

// A key must differ from every earlier key of its object.
bool key_is_new(Scan& scan, int object, int key) {
    const JsonDoc& doc = scan.doc;
    // count grows only after a member's value is scanned, so here it is the number of keys before
    // this one.
    const int32_t earlier = doc.tokens[object].count;
    if (earlier < PLAIN_KEY_CHECKS) {
        // A key's value sits right after it, and that value's next skips everything nested inside.
        // In {"a":[1,2],"b":3} the array is token 2 with next 5, which is the token of "b".
        for (int other = object + 1; other < key; other = doc.tokens[other + 1].next)
            if (same_span(doc, doc.tokens[other], doc.tokens[key])) return false;
        return true;
    }
    if (earlier == PLAIN_KEY_CHECKS) {
        // Cleared at most once per parse: an enclosing object may already have keys in the set,
        // and clearing again for a nested one would lose them.
        if (!scan.keys.ready) {
            std::memset(scan.keys.slots, 0, sizeof scan.keys.slots);
            scan.keys.ready = true;
        }
        // Known to differ from each other already.
        for (int other = object + 1; other < key; other = doc.tokens[other + 1].next)
            remember_key(scan, object, other);
    }
    return remember_key(scan, object, key);
}

int json_scan_value(Scan& scan, int depth);

// Fills in the members of the container whose token is already claimed at index; doc.pos is on its
// opening bracket.
bool json_scan_container(Scan& scan, int index, int depth) {
    JsonDoc& doc = scan.doc;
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
            // Must run before the value is scanned, while this key is still the last token and
            // count covers only the earlier members.
            if (!key_is_new(scan, index, key)) return false;
            json_skip_space(doc);
            if (doc.pos >= doc.length || doc.text[doc.pos] != ':') return false;
            doc.pos++;
        }
        if (json_scan_value(scan, depth + 1) < 0) return false;
        doc.tokens[index].count++;
        json_skip_space(doc);
        if (doc.pos >= doc.length) return false;
        char c = doc.text[doc.pos];
        if (c == closer) {
            doc.pos++;
            return true;
        }
        if (c != ',') return false;
        // After a comma the loop demands another member, so a trailing comma as in [1,] is
        // refused.
        doc.pos++;
    }
}

// Returns the index of the value's token, or -1. The root has depth 0. The token is claimed before
// its contents are scanned, so a container always precedes its members in the array.
int json_scan_value(Scan& scan, int depth) {
    JsonDoc& doc = scan.doc;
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
    case '[': ok = json_scan_container(scan, index, depth); break;
    case '-':
        doc.pos++;
        ok = json_scan_number(doc);
        // All numbers get kind '0', whatever their first character; start still points at the
        // minus sign, so the span includes it.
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
    // The first index after this value and all its descendants.
    t.next = doc.token_count;
    return index;
}

}  // namespace

bool json_parse_object(JsonDoc& doc, const char* text) {
    std::memset(&doc, 0, sizeof doc);
    // Looking one byte past the limit tells a text that is too long from one that just fits,
    // without reading the rest.
    size_t n = strnlen(text, JSON_MAX_TEXT + 1);
    if (n > static_cast<size_t>(JSON_MAX_TEXT)) return false;
    doc.text = text;
    doc.length = static_cast<int32_t>(n);
    KeySet keys;
    keys.ready = false;
    Scan scan{doc, keys};
    // The root takes token 0, so any other result is the -1 of a failure.
    if (json_scan_value(scan, 0) != 0) return false;
    if (doc.tokens[0].kind != '{') return false;
    json_skip_space(doc);
    return doc.pos == doc.length;
}

// Returns the index of the member's value, not of its key, or -1. Only direct members are visited.
int json_find_member(const JsonDoc& doc, int object_index, const char* name) {
    if (object_index < 0 || object_index >= doc.token_count) return -1;
    const JsonToken& object = doc.tokens[object_index];
    if (object.kind != '{') return -1;
    size_t n = std::strlen(name);
    for (int key = object_index + 1; key < object.next; key = doc.tokens[key + 1].next) {
        const JsonToken& k = doc.tokens[key];
        // The key's span includes its two quotes, hence n + 2 and the comparison from start + 1.
        if (static_cast<size_t>(k.end - k.start) == n + 2 &&
            std::memcmp(doc.text + k.start + 1, name, n) == 0)
            return key + 1;
    }
    return -1;
}

// Compares the source text as written: a string literal must bring its quotes, and 1.0 does not
// equal 1. An index of -1 gives false, so the result of json_find_member can be passed straight
// in.
bool json_token_equals(const JsonDoc& doc, int index, const char* literal) {
    if (index < 0 || index >= doc.token_count) return false;
    const JsonToken& t = doc.tokens[index];
    size_t n = std::strlen(literal);
    return static_cast<size_t>(t.end - t.start) == n &&
           std::memcmp(doc.text + t.start, literal, n) == 0;
}
