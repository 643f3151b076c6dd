// The SDL2 functions home-helper uses, bound by name at run time. Each member
// has the type of the real prototype, so a wrong signature fails to compile.
#pragma once

#include <SDL2/SDL.h>

struct SdlApi {
    decltype(&::SDL_Init) Init;
    decltype(&::SDL_Quit) Quit;
    decltype(&::SDL_GetCurrentVideoDriver) GetCurrentVideoDriver;
    decltype(&::SDL_CreateWindow) CreateWindow;
    decltype(&::SDL_GetWindowID) GetWindowID;
    decltype(&::SDL_GetKeyboardFocus) GetKeyboardFocus;
    decltype(&::SDL_GetMouseFocus) GetMouseFocus;
    decltype(&::SDL_CreateRenderer) CreateRenderer;
    decltype(&::SDL_RenderSetLogicalSize) RenderSetLogicalSize;
    decltype(&::SDL_RWFromFP) RWFromFP;
    decltype(&::SDL_LoadBMP_RW) LoadBMP_RW;
    decltype(&::SDL_CreateTextureFromSurface) CreateTextureFromSurface;
    decltype(&::SDL_FreeSurface) FreeSurface;
    decltype(&::SDL_SetRenderDrawColor) SetRenderDrawColor;
    decltype(&::SDL_RenderClear) RenderClear;
    decltype(&::SDL_RenderCopy) RenderCopy;
    decltype(&::SDL_RenderPresent) RenderPresent;
    decltype(&::SDL_PollEvent) PollEvent;
    decltype(&::SDL_Delay) Delay;
};

// Loads "libSDL2-2.0.so.0" and binds every member. The library stays loaded
// for the life of the process. False when the library
// or any function is missing; *ret_api is then left unchanged.
bool sdl_api_bind(SdlApi* ret_api);
