/*
 * Runs fixed strings through the JSON, token and process-stat parsers, stopping at the first wrong
 * answer.
 */
#include "selfcheck.h"

#include "gate/config.h"
#include "gate/json.h"
#include "gate/process.h"

namespace c1gate {

bool run_selfcheck() {
    JsonDoc doc;
    if (!json_parse_object(doc, "{\"returnValue\":true}")) return false;
    if (json_parse_object(doc, "{\"x\":1,\"x\":2}")) return false;
    if (!token_is_valid("5796948976cedbae5876643675ffbcba")) return false;
    // The name contains a space; the state is field 3, so 12345 lands in field 22, the start time.
    if (parse_start_time("42 (native gate) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 0\n") != 12345)
        return false;
    // A zombie is no live process.
    if (parse_start_time("42 (native gate) Z 1 2\n") != 0) return false;
    return true;
}

}  // namespace c1gate
