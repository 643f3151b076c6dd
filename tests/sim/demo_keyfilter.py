"""The key-filter part of the integrator's session (demo.py): an arming of
c1-keyfilter with its guardian, its two peers and the broker, Home pressed,
a lost lease and the return to stock."""

import shlex
import time

import tvsim
from tvsim.keyfilter_guard import KeyfilterGuardian

KEYFILTER = tvsim.KEYFILTER


def keyfilter_session(sim, s):
    """Armed, Home pressed, a lost lease, back to stock."""
    s.heading("c1-keyfilter: the key-filter gate",
              "It mounts nothing: a key filter in the compositor routes Home. The gate keeps "
              "the records, opens the companion on request and runs the guardian. Installed "
              "here at " + KEYFILTER + ". The arming party writes the config and, as for "
              "c1-gate, makes the RunDir " + tvsim.KF_RUN_DIR + " (root, 0700) and checks it: "
              "a user who made it first would make every --lease false until it is removed.")
    sim.clear_calls("luna-send")
    token = sim.arm_keyfilter()
    s.show([KEYFILTER, "--capabilities"])
    s.show_file(tvsim.KF_CONFIG)
    s.show(["/bin/ls", "-ld", tvsim.KF_RUN_DIR])
    s.show([KEYFILTER, "--status"])

    s.heading("The key-filter guardian starts",
              "Three pipes: 3 from the input peer, 4 from the controller peer, 5 for the one "
              "announcement. Both peers say READY and the broker runs --lease; within 2000 ms "
              "the guardian announces ARMED and closes descriptor 5.")
    print("$ %s --guard %s 3 4 5 0 3<pipe 4<pipe 5>pipe    # in the background" % (KEYFILTER, token))
    guardian = KeyfilterGuardian(sim, token)
    try:
        guardian.ready()
        print("> READY (input)    > READY (controller)")
        print("$ %s --lease    # the broker, from now on every 500 ms" % KEYFILTER)
        guardian.start_broker()
        guardian.keep_beating()
        line = guardian.announcement()
        print("< " + (line.rstrip("\n") if line else "(nothing)"))
        s.show_file(tvsim.KF_RUN_DIR + "/health")
        print("(token, guardian pid, start time, input beat, controller beat, code 1 = ready)")
        s.show([KEYFILTER, "--status"])

        s.heading("Home pressed",
                  "A caller asks the gate to open the companion as Home; armed and healthy, it "
                  "launches com.vorsel.root.preview through luna-send.")
        s.show([KEYFILTER, "--home", token])

        s.heading("A lost lease",
                  "The broker stops renewing. 2000 ms after its last renewal the guardian ends "
                  "with \"broker_expired\": stop record, active record removed, the companion "
                  "closed and the stock Home launcher started, then its one reply.")
        guardian.stop_broker()
        last = time.monotonic()
        code = guardian.wait(timeout=20)
        print(guardian.process.stdout, end="")
        print("(guardian's exit status %d, %.1f s after the last lease)" % (code, time.monotonic() - last))
    finally:
        guardian.close()

    s.heading("Back to stock",
              "The stop records keep the reason until the next arming with a new token.")
    s.show_file(tvsim.KF_STATE_DIR + "/stopped")
    s.show([KEYFILTER, "--status"])
    print("luna-send calls of this session:")
    for argv in sim.luna_calls():
        print("  " + " ".join(shlex.quote(a) for a in argv))
