// home-helper: the full-screen pairing window. A controller writes state
// letters to standard input and reads "visible" and "pair" lines from
// standard output. Exit status 0 for every orderly end (a controller that
// no longer reads the output included), 2 when the window cannot be set up
// (no display, or only a driver that shows nothing) or the picture cannot
// be drawn; 1 when the display is lost (Xlib ends the
// process).
#include <csignal>
#include <cstdio>

#include "gate/about.h"
#include "gate/std_streams.h"
#include "pair_events.h"
#include "pair_input.h"
#include "pair_screen.h"
#include "pair_state.h"
#include "sdl_api.h"

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_BROKEN = 2;

constexpr char SYNOPSIS[] =
    "usage: home-helper [ru]    state letters on standard input, \"visible\" and \"pair\" on standard output\n"
    "       home-helper --help | --version\n";

// Pause per pass of the loop: input and events are served in turn.
constexpr Uint32 PAIR_LOOP_DELAY_MS = 16;

// False when the line cannot be written: the controller has stopped
// reading (SIGPIPE is ignored, so that is an error here, not our death).
bool report(const char* line) { return std::fputs(line, stdout) >= 0 && std::fflush(stdout) == 0; }

bool window_has_focus(const SdlApi& sdl, const PairScreen& screen) {
    return sdl.GetKeyboardFocus() == screen.window || sdl.GetMouseFocus() == screen.window;
}

// The window from its set-up to the end; SDL is initialised.
int run(const SdlApi& sdl, int argc, char** argv) {
    // No display: SDL may have fallen back to a driver that shows nothing.
    if (!video_driver_shows_picture(sdl.GetCurrentVideoDriver())) return EXIT_BROKEN;
    PairScreen screen;
    if (!open_pair_window(sdl, &screen)) return EXIT_BROKEN;
    if (!load_pair_picture(sdl, choose_bitmap(argc, argv), &screen)) return EXIT_BROKEN;
    if (!make_input_nonblocking()) return EXIT_BROKEN;
    screen.window_id = sdl.GetWindowID(screen.window);

    PairState state;
    unsigned char input[INPUT_CHUNK];
    int input_error = 0;
    ssize_t input_count = read_input(input, &input_error);
    if (input_count == 0) return EXIT_DONE;

    for (;;) {
        if (apply_input(&state, input, input_count, input_error) == InputVerdict::quit)
            return EXIT_DONE;

        if (state.needs_redraw && !draw_pair_screen(sdl, screen, state.pair_state))
            return EXIT_BROKEN;

        if (!state.visible_reported && window_has_focus(sdl, screen)) {
            if (!report("visible\n")) return EXIT_DONE;
            state.visible_reported = true;
        }

        state.needs_redraw = false;
        SDL_Event event;
        while (sdl.PollEvent(&event) != 0) {
            EventVerdict verdict = handle_event(sdl, screen, &state, event);
            if (verdict == EventVerdict::quit) return EXIT_DONE;
            if (verdict == EventVerdict::pair && !report("pair\n")) return EXIT_DONE;
        }

        sdl.Delay(PAIR_LOOP_DELAY_MS);
        input_count = read_input(input, &input_error);
        if (input_count == 0) return EXIT_DONE;
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_streams();
    const AboutForm about = about_form(argc, argv);
    if (about != AboutForm::NONE) return print_about(about, "home-helper", SYNOPSIS);
    // Killed by SIGPIPE, the program would leave standard input non-blocking
    // and the window without SDL_Quit; a failed write ends it in order.
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (!keep_input_flags()) return EXIT_BROKEN;
    SdlApi sdl;
    if (!sdl_api_bind(&sdl)) return EXIT_BROKEN;
    if (sdl.Init(SDL_INIT_VIDEO) != 0) return EXIT_BROKEN;
    int status = run(sdl, argc, argv);
    // Called on our own exits only, never from atexit: when the display is
    // lost, Xlib exits the process itself (status 1), and SDL_Quit run then
    // would spin inside Xlib for good.
    sdl.Quit();
    return status;
}
