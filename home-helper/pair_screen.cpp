#include "pair_screen.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "gate/unique_fd.h"

namespace {

constexpr int WINDOW_WIDTH = 1920;
constexpr int WINDOW_HEIGHT = 1080;

// Bitmap geometry: a header band, then one band per state in PAIR_STATES order.
constexpr int HEADER_HEIGHT = 125;
constexpr int BAND_HEIGHT = 146;
constexpr int PICTURE_WIDTH = 960;

// Where the two bands land on the logical screen; sizes equal the sources,
// so nothing is stretched in logical coordinates.
constexpr SDL_Rect HEADER_SOURCE{0, 0, PICTURE_WIDTH, HEADER_HEIGHT};
constexpr SDL_Rect HEADER_PLACE{0, 58, PICTURE_WIDTH, HEADER_HEIGHT};
constexpr SDL_Rect BAND_PLACE{0, 196, PICTURE_WIDTH, BAND_HEIGHT};

constexpr Uint8 BACKGROUND[4] = {25, 26, 31, 255};

SDL_Rect band_source(char pair_state) {
    const char* letter = std::strchr(PAIR_STATES, pair_state);
    // Callers keep pair_state within PAIR_STATES; the header is the safe answer otherwise.
    if (letter == nullptr || pair_state == '\0') return HEADER_SOURCE;
    int index = static_cast<int>(letter - PAIR_STATES);
    return SDL_Rect{0, HEADER_HEIGHT + BAND_HEIGHT * index, PICTURE_WIDTH, BAND_HEIGHT};
}

// The bitmap, opened for reading when it is (or links to) a regular file.
FILE* open_bitmap(const char* bitmap_name) {
    // O_NONBLOCK: a FIFO or device planted under the name must not stall the
    // open; the type check then refuses it. A link to a bitmap is fine.
    UniqueFd fd(open(bitmap_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    FILE* file = fdopen(fd.get(), "rb");
    if (file != nullptr) (void)fd.release();  // the stream owns it now
    return file;
}

// SDL's drivers that draw into memory only ("evdev" is the dummy driver
// with evdev input).
constexpr const char* HIDDEN_VIDEO_DRIVERS[] = {"offscreen", "dummy", "evdev"};

// Only the test build home-helper-frames (never shipped) accepts them: the
// dummy driver saves each presented frame, which counts what was drawn.
#ifdef HOME_HELPER_HIDDEN_DRIVER_TEST
constexpr bool HIDDEN_DRIVERS_ACCEPTED = true;
#else
constexpr bool HIDDEN_DRIVERS_ACCEPTED = false;
#endif

}  // namespace

bool video_driver_shows_picture(const char* driver_name) {
    if (driver_name == nullptr) return false;
    if (HIDDEN_DRIVERS_ACCEPTED) return true;
    for (const char* hidden : HIDDEN_VIDEO_DRIVERS)
        if (std::strcmp(driver_name, hidden) == 0) return false;
    return true;
}

bool open_pair_window(const SdlApi& sdl, PairScreen* screen) {
    screen->window = sdl.CreateWindow("Home Helper", 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT,
                                      SDL_WINDOW_FULLSCREEN);
    if (screen->window == nullptr) return false;
    screen->renderer = sdl.CreateRenderer(screen->window, -1, 0);
    if (screen->renderer == nullptr) return false;
    return sdl.RenderSetLogicalSize(screen->renderer, LOGICAL_WIDTH, LOGICAL_HEIGHT) == 0;
}

bool load_pair_picture(const SdlApi& sdl, const char* bitmap_name, PairScreen* screen) {
    FILE* file = open_bitmap(bitmap_name);
    if (file == nullptr) return false;
    SDL_RWops* stream = sdl.RWFromFP(file, SDL_TRUE);  // closes the file with the stream
    if (stream == nullptr) {
        std::fclose(file);
        return false;
    }
    SDL_Surface* surface = sdl.LoadBMP_RW(stream, 1);  // closes the stream in every case
    if (surface == nullptr) return false;
    screen->picture = sdl.CreateTextureFromSurface(screen->renderer, surface);
    sdl.FreeSurface(surface);
    return screen->picture != nullptr;
}

bool draw_pair_screen(const SdlApi& sdl, const PairScreen& screen, char pair_state) {
    sdl.SetRenderDrawColor(screen.renderer, BACKGROUND[0], BACKGROUND[1], BACKGROUND[2],
                           BACKGROUND[3]);
    sdl.RenderClear(screen.renderer);
    if (sdl.RenderCopy(screen.renderer, screen.picture, &HEADER_SOURCE, &HEADER_PLACE) != 0)
        return false;
    SDL_Rect band = band_source(pair_state);
    if (sdl.RenderCopy(screen.renderer, screen.picture, &band, &BAND_PLACE) != 0) return false;
    sdl.RenderPresent(screen.renderer);
    return true;
}
