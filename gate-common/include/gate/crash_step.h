// Named steps at which a test build can kill the gate, to prove that every
// leftover of a killed writer is cleared by the next ordinary invocation.
//
// Only the *-crash variants of the programs, built with GATE_CRASH_STEPS for
// the simulator scenarios, carry this code; in every other build the macro
// is empty and neither the step names nor the selection reach the binary
// (the release checks it). In a crash variant the environment selects:
//
//   GATE_CRASH_AT=<step>:<n>   SIGKILL at the n-th time this process reaches <step>
//   GATE_CRASH_TRACE=<file>    append "<pid> <step> <n>\n" for every step reached
//   GATE_PAUSE_AT=<step>:<n>   SIGSTOP there instead, so that a scenario can
//                              change something in that very window and
//                              send SIGCONT
//
// Step names are "<what>.before" and "<what>.after" around one change on
// disk or in the mount table: journal, lease, mount, unmount,
// record_removal, stop_record; in c1-keyfilter also health, broker,
// broker_removal, announce (the announcement line), verification (a
// resumable guardian's shutdown check), and luna around each of its
// application launches and closes.
//
// A pause point is a place that changes nothing on disk but where a scenario
// must act in a window too narrow to hit from outside (channel_read: between
// a guardian's poll of a channel and its read of one byte). GATE_PAUSE_AT
// selects it as it selects a step; it is never traced and never crashed.
#pragma once

#ifdef GATE_CRASH_STEPS
void gate_crash_step(const char* step);
void gate_pause_point(const char* point);
#define GATE_CRASH_STEP(step) gate_crash_step(step)
#define GATE_PAUSE_POINT(point) gate_pause_point(point)
#else
#define GATE_CRASH_STEP(step) ((void)0)
#define GATE_PAUSE_POINT(point) ((void)0)
#endif
