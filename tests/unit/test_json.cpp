/*
 * Tests the JSON parser of the gate, which accepts one object as a text and splits it into a flat
 * array of tokens. Most tests build a text with the helpers and ask only whether it parses; two
 * look at the tokens and at lookups by index. The limits on length, tokens and depth are tried on
 * both sides. The last test compares the refusal of repeated keys with a plain pairwise search
 * over generated objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/json.h"

namespace {

// The document is static and reused, so a parse must also not depend on what the previous text
// left in it.
bool parses(const std::string& text) {
    static JsonDoc doc;
    return json_parse_object(doc, text.c_str());
}

// nested(2, "1") gives {"a":{"a":1}}: the levels count the objects around the inner text, not the
// inner text itself.
std::string nested(int levels, const std::string& inner) {
    std::string s;
    for (int i = 0; i < levels; i++) s += "{\"a\":";
    s += inner;
    for (int i = 0; i < levels; i++) s += "}";
    return s;
}

// The keys are distinct, so a refusal cannot come from a repeated one. An object of n members
// takes 1 + 2n tokens: itself, then a key and a value for each.
std::string members(int count) {
    std::string s = "{";
    for (int i = 0; i < count; i++) {
        if (i) s += ",";
        s += "\"k" + std::to_string(i) + "\":1";
    }
    return s + "}";
}

// Tokens follow the order of the text: object 0, key 1, value 2. A string's range includes its
// quotes, hence 13 for the 11 letters of returnValue. A lookup returns the index of the value, not
// of the key.
TEST(Json, TokenLayoutOfSimpleObject) {
    JsonDoc doc;
    ASSERT_TRUE(json_parse_object(doc, "{\"returnValue\":true}"));
    EXPECT_EQ(doc.token_count, 3);
    EXPECT_EQ(doc.tokens[0].kind, '{');
    EXPECT_EQ(doc.tokens[0].count, 1);
    EXPECT_EQ(doc.tokens[1].kind, '"');
    EXPECT_EQ(doc.tokens[1].end - doc.tokens[1].start, 13);
    EXPECT_EQ(doc.tokens[2].kind, 't');
    int v = json_find_member(doc, 0, "returnValue");
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(json_token_equals(doc, v, "true"));
}

TEST(Json, AcceptanceTable) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{\"x\":1,\"x\":2}", false},
        {"{\"x\":1,\"y\":{\"x\":2}}", true},
        {"[1]", false},
        {"\"a\"", false},
        {"true", false},
        {"", false},
        {"{} ", true},
        {" \t\r\n{}\n", true},
        {"{}x", false},
        {"{}{}", false},
        {"{\"a\\u0041\":1}", false},
        {"{\"a\":\"\\u00e9\"}", true},
        {"{\"a\":\"\\u00g0\"}", false},
        {"{\"a\":\"\\x\"}", false},
        {"{\"a\":\"\xc3\xa9\"}", false},
        {"{\"a\":\"\x7f\"}", true},
        {"{\"a\":\"tab\there\"}", false},
        {"{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", true},
        {"{\"a\":\"\\u12\"}", false},
        {"{\"a\":-0}", true},
        {"{\"a\":0.5}", true},
        {"{\"a\":1e9}", true},
        {"{\"a\":1E+09}", true},
        {"{\"a\":-12.5e-3}", true},
        {"{\"a\":01}", false},
        {"{\"a\":-}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":.5}", false},
        {"{\"a\":+1}", false},
        {"{\"a\":1e}", false},
        {"{\"a\":1e+}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":nul}", false},
        {"{\"a\":truex}", false},
        {"{\"a\":null,\"b\":false}", true},
        {"{\"a\":1,}", false},
        {"{\"a\":[1,]}", false},
        {"{\"a\" : [ ]}", true},
        {"{\"a\":[1,[2,{}],\"x\"]}", true},
        {"{\"a\":1", false},
        {"{\"a\"}", false},
        {"{\"a\":\"unterminated}", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.text;
}

TEST(Json, TextLengthLimit) {
    std::string body = "{\"a\":\"\"}";
    // The body has 8 characters: 6 up to the opening quote of the value and 2 that close it.
    // Filling with JSON_MAX_TEXT - 8 letters therefore lands exactly on the limit.
    std::string exact = body.substr(0, 6) + std::string(JSON_MAX_TEXT - body.size(), 'x') + "\"}";
    ASSERT_EQ(exact.size(), static_cast<size_t>(JSON_MAX_TEXT));
    EXPECT_TRUE(parses(exact));
    // Trailing space is otherwise allowed, so only the length can refuse this.
    EXPECT_FALSE(parses(exact + " "));
}

TEST(Json, TokenLimit) {
    EXPECT_TRUE(parses(members(255)));   // 1 + 2 * 255 = 511 tokens
    EXPECT_FALSE(parses(members(256)));  // 513 tokens
}

// What counts is the depth of a value, not just of the brackets: an empty object or array may sit
// inside 16 objects, but a number inside that seventeenth container is too deep.
TEST(Json, DepthLimit) {
    EXPECT_TRUE(parses(nested(16, "1")));
    EXPECT_TRUE(parses(nested(16, "{}")));
    EXPECT_TRUE(parses(nested(16, "[]")));
    EXPECT_FALSE(parses(nested(17, "1")));
    EXPECT_FALSE(parses(nested(16, "[1]")));
}

TEST(Json, LookupsAndRawComparison) {
    JsonDoc doc;
    ASSERT_TRUE(json_parse_object(
        doc, "{\"n\":40,\"s\":\"full\",\"e\":\"\\u0066ull\",\"o\":{\"k\":1},\"empty\":{},\"arr\":[1]}"));
    EXPECT_TRUE(json_token_equals(doc, json_find_member(doc, 0, "n"), "40"));
    EXPECT_TRUE(json_token_equals(doc, json_find_member(doc, 0, "s"), "\"full\""));
    EXPECT_FALSE(json_token_equals(doc, json_find_member(doc, 0, "s"), "full"));
    EXPECT_FALSE(json_token_equals(doc, json_find_member(doc, 0, "e"), "\"full\""));
    int o = json_find_member(doc, 0, "o");
    EXPECT_TRUE(json_token_equals(doc, json_find_member(doc, o, "k"), "1"));
    EXPECT_EQ(json_find_member(doc, 0, "k"), -1);
    EXPECT_EQ(json_find_member(doc, json_find_member(doc, 0, "empty"), "k"), -1);
    EXPECT_EQ(json_find_member(doc, json_find_member(doc, 0, "arr"), "k"), -1);
    EXPECT_EQ(json_find_member(doc, json_find_member(doc, 0, "n"), "k"), -1);
    EXPECT_EQ(json_find_member(doc, 0, "missing"), -1);
    for (const char* literal : {"", "true", "null", "\"\""})
        EXPECT_FALSE(json_token_equals(doc, -1, literal));
}

}  // namespace

namespace {

// An object of the given keys; the member named "inner" (when given) holds
// the inner object, the others a number.
std::string object_of(const std::vector<std::string>& keys, const std::string& inner = "") {
    std::string s = "{";
    for (size_t i = 0; i < keys.size(); i++) {
        if (i) s += ",";
        s += "\"" + keys[i] + "\":" + (keys[i] == "inner" && !inner.empty() ? inner : "1");
    }
    return s + "}";
}

// The slow but obvious answer that the parser is measured against.
bool any_repeat(const std::vector<std::string>& keys) {
    for (size_t i = 0; i < keys.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (keys[i] == keys[j]) return true;
    return false;
}

}  // namespace

// Objects of every size up to the limit, nested in each other with the same
// names: a text is refused exactly when some object repeats a key, as
// comparing every key with every earlier key of its object decides.
TEST(Json, RepeatedKeysWhateverTheObjectSize) {
    uint32_t seed = 4242;
    auto next = [&seed] {
        // A fixed seed makes failures repeatable. The lowest bit of such a generator merely
        // alternates, so the shift drops it before callers take a remainder.
        seed = seed * 1103515245u + 12345u;
        return seed >> 1;
    };
    struct Shape {
        int outer;
        int inner;
    } shapes[] = {{1, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 7}, {9, 9}, {40, 40}, {120, 120}, {254, 0}, {8, 240}};
    // Even the largest shape, 254 members, needs 509 tokens and stays within the limit, so a
    // refusal here can only mean a repeated key.
    for (const Shape& shape : shapes) {
        // Rounds go in fours: distinct keys, a copied key in the outer object, one in the inner
        // object, and outer names drawn at random. Outer and inner share names such as "k0", which
        // must not count as a repeat.
        for (int round = 0; round < 16; round++) {
            std::vector<std::string> outer, inner;
            // Short names from a small alphabet collide in places by chance.
            for (int i = 0; i < shape.outer; i++)
                outer.push_back(round % 4 == 3 ? "k" + std::to_string(next() % 300) : "k" + std::to_string(i));
            for (int i = 0; i < shape.inner; i++) inner.push_back("k" + std::to_string(i));
            // Both picks may hit the same position, and then nothing is repeated.
            if (round % 4 == 1 && shape.outer > 1) outer[next() % outer.size()] = outer[next() % outer.size()];
            if (round % 4 == 2 && shape.inner > 1) inner[next() % inner.size()] = inner[next() % inner.size()];
            if (shape.inner > 0) outer[next() % outer.size()] = "inner";
            // Worked out only now, because placing "inner" may have overwritten one of the two
            // equal keys.
            const bool repeated = any_repeat(outer) || any_repeat(inner);
            const std::string text = object_of(outer, shape.inner > 0 ? object_of(inner) : "");
            EXPECT_EQ(!repeated, parses(text)) << shape.outer << "/" << shape.inner << " round " << round;
        }
    }
}
