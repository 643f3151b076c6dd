// The full-screen window and the picture drawn in it.
#pragma once

#include "sdl_api.h"

// Logical screen; the renderer scales it to the 1920 x 1080 window.
constexpr int LOGICAL_WIDTH = 960;
constexpr int LOGICAL_HEIGHT = 540;

// The letters of the states, in the order of their bands in the bitmap.
constexpr const char* PAIR_STATES = "crwdf";

struct PairScreen {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* picture = nullptr;
    Uint32 window_id = 0;
};

// False for a video driver that shows nothing to anyone (SDL's off-screen
// and dummy drivers, which SDL falls back to without a display) and for
// none at all: a controller would wait for "visible" on a window nobody sees.
bool video_driver_shows_picture(const char* driver_name);

// Window, renderer and logical size. False on any failure.
bool open_pair_window(const SdlApi& sdl, PairScreen* screen);

// Loads the bitmap named relative to the working directory into a texture.
// False when it is not a regular file, or there is no stream, surface or
// texture.
bool load_pair_picture(const SdlApi& sdl, const char* bitmap_name, PairScreen* screen);

// Background, header band and the band of pair_state (one of PAIR_STATES).
// False when a copy to the renderer failed.
bool draw_pair_screen(const SdlApi& sdl, const PairScreen& screen, char pair_state);
