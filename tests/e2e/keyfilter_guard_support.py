"""What the c1-keyfilter guardian scenarios share: arming, the gate's reply,
a guardian announced with its peers beating and its broker leasing, and the
guardian's own final reply."""

from c1_support import parse_reply
from keyfilter_support import STOPPED, kf
from tvsim.keyfilter_guard import KeyfilterGuardian


def arm(sim, token=None, qml=False):
    """Arms c1-keyfilter (installing the build's program); returns the token."""
    return sim.arm_keyfilter(token, "qml" if qml else "c1")


def gate(sim, *args, timeout=30):
    return kf(sim, *args, timeout=timeout)[0]


def stop_line(sim):
    return sim.read(STOPPED) if sim.exists(STOPPED) else None


def final_reply(guard, timeout=30):
    """The guardian's one reply, once it has ended."""
    code = guard.wait(timeout)
    return parse_reply(guard.process.stdout, guard.process.stderr, code)


def arm_guardian(sim, token, form="--guard", seconds=0, word="ARMED", env=None):
    """A guardian that announced itself: both READYs, the broker leasing, and
    the announcement line followed by the end of the stream."""
    guard = KeyfilterGuardian(sim, token, form, seconds, env=env)
    try:
        assert guard.ready()
        guard.start_broker()
        guard.keep_beating()
        line = guard.announcement()
        assert line == "%s %s\n" % (word, token), (line, guard.process.stdout)
        assert guard.process.read_to_end(timeout=10) == ""
    except BaseException:
        guard.close()
        raise
    return guard
