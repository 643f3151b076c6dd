// What the pairing window remembers between passes of its loop.
#pragma once

struct PairState {
    char pair_state = 'c';          // one of PAIR_STATES
    bool needs_redraw = true;       // draw before handling events
    bool visible_reported = false;  // "visible" has been written
    bool enter_armed = false;       // Enter went down (not a repeat) in "d" or "r"
};

// Only these states take a confirmation.
inline bool accepts_confirmation(const PairState& state) {
    return state.pair_state == 'd' || state.pair_state == 'r';
}

// A confirmation: the controller is told "pair" and the window shows "w".
inline void confirm_pairing(PairState* state) {
    state->pair_state = 'w';
    state->needs_redraw = true;
}
