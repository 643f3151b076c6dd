#include "selfcheck.h"

#include "gate/json.h"

bool run_selfcheck() {
    JsonDoc doc;
    if (!json_parse_object(doc, "{\"returnValue\":true}")) return false;
    if (json_parse_object(doc, "{\"x\":1,\"x\":2}")) return false;
    return true;
}
