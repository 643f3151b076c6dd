/*
 * Maps one SDL event to a verdict for the main loop and updates the shared PairState on the way.
 * Enter takes two events: a fresh press arms it, and the release confirms if the state still
 * accepts. A left click confirms on its release alone.
 */
#include "pair_events.h"

namespace {

bool is_back_key(SDL_Keycode key) {
    return key == SDLK_ESCAPE || key == SDLK_BACKSPACE || key == SDLK_AC_BACK;
}

bool is_enter_key(SDL_Keycode key) { return key == SDLK_RETURN || key == SDLK_KP_ENTER; }

// Edges count: for the pair button x 64 and x 599 are hits, x 600 is not.
bool inside(const ScreenRegion& region, Sint32 x, Sint32 y) {
    return x >= region.left && x <= region.right && y >= region.top && y <= region.bottom;
}

}  // namespace

EventVerdict handle_event(const SdlApi& sdl, const PairScreen& screen, PairState* state,
                          const SDL_Event& event) {
    switch (event.type) {
    case SDL_QUIT:
        return EventVerdict::quit;

    case SDL_WINDOWEVENT:
        // The main loop clears this flag before it polls, so setting it here brings a draw on the
        // next pass.
        state->needs_redraw = true;
        // A key held while focus went elsewhere must not confirm on its release.
        if (sdl.GetKeyboardFocus() != screen.window) state->enter_armed = false;
        return EventVerdict::go_on;

    case SDL_KEYDOWN: {
        if (event.key.windowID != screen.window_id || sdl.GetKeyboardFocus() != screen.window)
            return EventVerdict::go_on;
        SDL_Keycode key = event.key.keysym.sym;
        if (is_back_key(key)) return EventVerdict::quit;
        // Repeats never arm: holding Enter while the state becomes "d" must not confirm.
        if (is_enter_key(key) && event.key.repeat == 0) state->enter_armed = accepts_confirmation(*state);
        return EventVerdict::go_on;
    }

    case SDL_KEYUP: {
        if (event.key.windowID != screen.window_id || sdl.GetKeyboardFocus() != screen.window ||
            !is_enter_key(event.key.keysym.sym))
            return EventVerdict::go_on;
        // The state is asked again because a letter from the controller may have changed it
        // between press and release.
        bool confirmed = state->enter_armed && accepts_confirmation(*state);
        state->enter_armed = false;
        if (!confirmed) return EventVerdict::go_on;
        confirm_pairing(state);
        return EventVerdict::pair;
    }

    case SDL_MOUSEBUTTONUP:
        // Only the release point is tested: a press begun elsewhere and let go on the button
        // confirms too.
        if (event.button.windowID != screen.window_id || event.button.button != SDL_BUTTON_LEFT ||
            sdl.GetMouseFocus() != screen.window || !accepts_confirmation(*state) ||
            !inside(PAIR_BUTTON, event.button.x, event.button.y))
            return EventVerdict::go_on;
        confirm_pairing(state);
        return EventVerdict::pair;

    default:
        return EventVerdict::go_on;
    }
}
