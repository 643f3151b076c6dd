// The JSON scanner on any text. An accepted text must leave a table that the
// lookups can walk: spans inside the text and nested in their parents, every
// key of every object found again by its name, counts that match the walk.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "gate/json.h"

namespace {

using fuzz::require;

// Filled by json_parse_object on each run; the checks below read it only after an accepted parse.
JsonDoc doc;
// Overwritten by each span_text call, so a returned pointer holds only until the next one. The
// extra byte is for the terminator when a span is JSON_MAX_TEXT long.
char scratch[JSON_MAX_TEXT + 1];

// The raw bytes of a span as a terminated string (spans never hold a NUL).
const char* span_text(int32_t start, int32_t end) {
    size_t n = static_cast<size_t>(end - start);
    std::memcpy(scratch, doc.text + start, n);
    scratch[n] = '\0';
    return scratch;
}

// Walks the direct children by hopping from each value to its next, which skips the value's whole
// subtree. For {"a":[1,2],"b":3} the table is object 0, key 1, array 2, numbers 3 and 4, key 5,
// number 6: the walk visits 1, 2, 5, 6, ends at 7 and counts 2 members, one per key and value
// pair.
void check_container(int index) {
    const JsonToken& container = doc.tokens[index];
    const bool object = container.kind == '{';
    int members = 0;
    int child = index + 1;
    while (child < container.next) {
        if (object) {
            const JsonToken& key = doc.tokens[child];
            require(key.kind == '"' && key.next == child + 1, "a key is a string of its own");
            const char* name = span_text(key.start + 1, key.end - 1);
            require(std::strchr(name, '\\') == nullptr, "keys hold no escapes");
            // The lookup returns the value's index, not the key's. With a repeated name, as in
            // {"a":1,"a":2}, one answer could not equal both 2 and 4, so an accepted object must
            // have distinct keys.
            require(json_find_member(doc, index, name) == child + 1, "each key is found, once");
            child++;
        }
        require(child < container.next, "a value follows every key");
        child = doc.tokens[child].next;
        members++;
    }
    // A child whose next overshoots its parent also ends the loop, and is caught here.
    require(child == container.next, "the walk ends at the container's end");
    require(members == container.count, "count is the number of members");
}

// The two range checks come first because require aborts: the later reads of the text and the loop
// over descendants depend on them.
void check_token(int index) {
    const JsonToken& t = doc.tokens[index];
    require(t.start >= 0 && t.start < t.end && t.end <= doc.length, "span inside the text");
    require(t.next > index && t.next <= doc.token_count, "next lies after the token");
    // Strict on both sides, since the container's own brackets enclose everything in it.
    for (int inner = index + 1; inner < t.next; inner++)
        require(doc.tokens[inner].start > t.start && doc.tokens[inner].end < t.end,
                "descendants lie inside their container");
    const char first = doc.text[t.start];
    const char last = doc.text[t.end - 1];
    switch (t.kind) {
    case '{': require(first == '{' && last == '}', "object span"); break;
    case '[': require(first == '[' && last == ']', "array span"); break;
    case '"': require(t.end - t.start >= 2 && first == '"' && last == '"', "string span"); break;
    case '0': require(first == '-' || (first >= '0' && first <= '9'), "number span"); break;
    case 't': require(t.end - t.start == 4, "true span"); break;
    case 'f': require(t.end - t.start == 5, "false span"); break;
    case 'n': require(t.end - t.start == 4, "null span"); break;
    default: require(false, "known kind");
    }
    if (t.kind == '{' || t.kind == '[')
        check_container(index);
    else
        require(t.next == index + 1 && t.count == 0, "a scalar has no subtree");
    if (t.kind != '{') require(json_find_member(doc, index, "a") == -1, "members only in objects");
    // The raw span is compared, so a string token includes its quotes.
    require(json_token_equals(doc, index, span_text(t.start, t.end)), "a token equals its span");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CString text(data, size);
    const bool accepted = json_parse_object(doc, text.get());
    // Measured with strlen because a NUL in the input ends the text before size.
    const size_t length = std::strlen(text.get());
    if (length > static_cast<size_t>(JSON_MAX_TEXT)) require(!accepted, "a text over the limit");
    if (!accepted) return 0;

    require(doc.length == static_cast<int32_t>(length), "length is the text's");
    require(doc.token_count >= 1 && doc.token_count <= JSON_MAX_TOKENS, "token count");
    // Nothing may follow the root's subtree in the table.
    require(doc.tokens[0].kind == '{' && doc.tokens[0].next == doc.token_count,
            "the root object spans the table");
    for (int i = 0; i < doc.token_count; i++) check_token(i);
    // A failed lookup's -1 can thus be passed on as the index of another lookup, which fails in
    // turn.
    require(json_find_member(doc, -1, "a") == -1 && json_find_member(doc, doc.token_count, "a") == -1,
            "lookups outside the table");
    require(!json_token_equals(doc, -1, "") && !json_token_equals(doc, doc.token_count, ""),
            "comparisons outside the table");
    return 0;
}
