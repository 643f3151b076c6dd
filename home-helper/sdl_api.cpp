/*
 * Fills a table of SDL function pointers from the shared library at run time, writing the caller's
 * copy only after every lookup has succeeded.
 */
#include "sdl_api.h"

#include <dlfcn.h>

namespace {

constexpr const char* SDL_LIBRARY = "libSDL2-2.0.so.0";

template <typename Function>
bool bind_symbol(void* library, const char* name, Function* ret_function) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) return false;
    *ret_function = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

// Pairs each member with the exported name it is bound from.
#define BIND(member) bind_symbol(library, "SDL_" #member, &api.member)

bool sdl_api_bind(SdlApi* ret_api) {
    // RTLD_NOW resolves the library's own undefined functions here, so an unusable library fails
    // now and not at a later call.
    void* library = dlopen(SDL_LIBRARY, RTLD_NOW);
    if (library == nullptr) return false;

    SdlApi api{};
    // The first missing name ends the chain, leaving the later members null in the local table.
    bool bound = BIND(Init) && BIND(Quit) && BIND(GetCurrentVideoDriver) && BIND(CreateWindow) && BIND(GetWindowID) &&
                 BIND(GetKeyboardFocus) && BIND(GetMouseFocus) && BIND(CreateRenderer) &&
                 BIND(RenderSetLogicalSize) && BIND(RWFromFP) && BIND(LoadBMP_RW) &&
                 BIND(CreateTextureFromSurface) && BIND(FreeSurface) && BIND(SetRenderDrawColor) &&
                 BIND(RenderClear) && BIND(RenderCopy) && BIND(RenderPresent) && BIND(PollEvent) &&
                 BIND(Delay);
    if (!bound) {
        dlclose(library);
        return false;
    }
    *ret_api = api;
    // The handle is deliberately not closed: the pointers just handed out lead into the library.
    return true;
}

#undef BIND
