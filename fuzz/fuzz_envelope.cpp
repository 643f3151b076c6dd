// The launch envelope: any argument is classified, and only a valid JSON
// object can be anything but invalid.
#include <cstdint>

#include "envelope.h"
#include "fuzz_support.h"
#include "gate/json.h"

using namespace c1gate;

namespace {
JsonDoc doc;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CString argument(data, size);
    const LaunchKind kind = classify_envelope(argument.get());
    fuzz::require(kind == LaunchKind::FOREGROUND || kind == LaunchKind::PRELOAD ||
                      kind == LaunchKind::INVALID,
                  "a known kind");
    if (!json_parse_object(doc, argument.get()))
        fuzz::require(kind == LaunchKind::INVALID, "an invalid object is an invalid envelope");
    return 0;
}
