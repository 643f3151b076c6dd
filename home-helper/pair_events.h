// The window's events: focus changes, keys and clicks.
#pragma once

#include "pair_screen.h"
#include "pair_state.h"
#include "sdl_api.h"

// Region of the pair button on the logical screen (rows 85 to 140 of the drawn band).
struct ScreenRegion {
    int left, top, right, bottom;  // inclusive
};
constexpr ScreenRegion PAIR_BUTTON{64, 281, 599, 336};

enum class EventVerdict { go_on, quit, pair };

// Handles one event. On a confirmation the state has moved to "w" and the
// verdict is pair: the caller tells the controller.
EventVerdict handle_event(const SdlApi& sdl, const PairScreen& screen, PairState* state,
                          const SDL_Event& event);
