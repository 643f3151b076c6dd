// What the fuzz targets share: an exactly sized NUL-terminated copy of the
// input, so that ASan sees any read past the terminator, and a check that
// ends the run as a crash libFuzzer keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// Owns a heap copy of data[0 .. size) followed by one NUL.
class CString {
public:
    CString(const uint8_t* data, size_t size) : text_(static_cast<char*>(std::malloc(size + 1))) {
        require(text_ != nullptr, "memory for the input");
        if (size != 0) std::memcpy(text_, data, size);
        text_[size] = '\0';
    }
    ~CString() { std::free(text_); }
    CString(const CString&) = delete;
    CString& operator=(const CString&) = delete;

    char* get() const { return text_; }

private:
    char* text_;
};

}  // namespace fuzz
