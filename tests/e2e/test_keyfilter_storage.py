"""c1-keyfilter on storage that fills up or turns read-only, as a TV's flash
does: the StateDir (under /var/lib) and /tmp are small tmpfs instances of
their own. Filled to the last block, or remounted read-only, before an
arming, in the middle of an armed session, and between a guardian's end and
its stop record. In every case the replies tell the truth, no file is left
half-written, the UI goes back to stock at once, and the documented
follow-up (a `--restore`, or a new arming once the storage is writable
again) brings the gate back."""

import fcntl
import os
import time

import pytest

import fault_support
import tvsim
from keyfilter_guard_support import KeyfilterGuardian, arm, arm_guardian, final_reply, gate, stop_line
from keyfilter_support import ACTIVE, COMPANION, STATE, STOCK_HOME, luna

RUN = tvsim.KF_RUN_DIR
LOCK = STATE + "/lock"
RELEASE_C1 = [("close", COMPANION), ("launch", STOCK_HOME)]
# Room for the config, the records and the lock files, and little more.
SMALL_KB = 64
# What fills a tmpfs; never a name the gate uses.
BALLAST = "ballast"

# Every scenario with a running guardian needs other processes to see it.
pytestmark = pytest.mark.native_self_stat


def read_only(sim, path, ro=True):
    """Every later lookup through path finds a read-only file system, as
    after the kernel's remount on a flash error; laid over the path, since a
    gate's lock file open for writing keeps the file system itself from a
    plain remount."""
    (fault_support.read_only if ro else fault_support.read_write)(sim, path, overlay=True)


def fill(sim, directory):
    fault_support.fill(sim, directory, BALLAST)


def free(sim, directory):
    sim.remove(directory + "/" + BALLAST)


@pytest.fixture
def storage(sim):
    """The StateDir and /tmp each on a small tmpfs; the gate armed on them."""
    sim.mkdir(os.path.dirname(STATE), 0o755)
    fault_support.small_tmpfs(sim, STATE, SMALL_KB, 0o700)
    fault_support.small_tmpfs(sim, "/tmp", SMALL_KB, 0o1777)
    return sim


def temporaries(sim):
    """Temporary files of a writer left in the StateDir or the RunDir."""
    left = [STATE + "/" + n for n in sim.listdir(STATE) if n.startswith(".")]
    if sim.exists(RUN):
        left += [RUN + "/" + n for n in sim.listdir(RUN) if n.startswith(".")]
    return left


def assert_whole_records(sim, token):
    """Each record present is whole: no temporary file, and the stop record
    and outcome, when there, one line of this token."""
    assert temporaries(sim) == []
    for name in ("stopped", "outcome"):
        path = STATE + "/" + name
        if sim.exists(path):
            text = sim.read(path)
            assert text.startswith(token + " ") and text.endswith("\n") and text.count("\n") == 1, text


def assert_new_arming_works(sim):
    """A new arming (new token) announces, and its ESCAPE ends in stock."""
    token = arm(sim)
    before = len(luna(sim))
    with arm_guardian(sim, token) as guard:
        assert gate(sim, "--status")["state"] == "armed"
        assert guard.input("ESCAPE\n")
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == ("escape", True), reply
    assert luna(sim)[before:] == RELEASE_C1


def assert_no_home_for_the_companion(sim, token):
    """With no live guardian a Home press is refused, so the key filter
    leaves it to stock Home; nothing launches the companion."""
    before = len(luna(sim))
    reply = gate(sim, "--home", token)
    assert (reply["reason"], reply["returnValue"]) == ("home_refused", False), reply
    assert luna(sim)[before:] == []


def assert_stock_status(sim, token):
    reply = gate(sim, "--status")
    assert (reply["state"], reply["healthy"], reply["token"]) == ("stock", False, token), reply


def guardian_start(sim, token):
    """A guardian started on the given storage: its one reply."""
    with KeyfilterGuardian(sim, token) as guard:
        guard.ready()
        guard.start_broker()
        guard.keep_beating()
        return final_reply(guard)


# -- before an arming -----------------------------------------------------------

@pytest.mark.parametrize("where", ["state", "tmp"])
def test_full_storage_before_an_arming(storage, where):
    sim = storage
    token = arm(sim)
    fill(sim, STATE if where == "state" else "/tmp")
    reply = guardian_start(sim, token)
    assert (reply["reason"], reply["returnValue"]) == ("journal_failed", False), reply
    assert not sim.exists(ACTIVE)
    assert luna(sim) == []
    assert_whole_records(sim, token)
    # A full StateDir took no stop record: the same arming starts again
    # once there is room. With /tmp full the stop record was written and the
    # arming party arms anew.
    assert stop_line(sim) == (None if where == "state" else "%s journal_failed\n" % token)
    free(sim, STATE if where == "state" else "/tmp")
    if where == "state":
        with arm_guardian(sim, token) as guard:
            assert guard.input("ESCAPE\n")
            assert final_reply(guard)["returnValue"]
    assert_new_arming_works(sim)


def test_read_only_state_dir_before_an_arming(storage):
    sim = storage
    token = arm(sim)
    gate(sim, "--status")  # the lock file exists, as it does after any call
    read_only(sim, STATE)
    reply = guardian_start(sim, token)
    assert (reply["reason"], reply["returnValue"]) == ("journal_failed", False), reply
    assert not sim.exists(ACTIVE) and stop_line(sim) is None
    assert luna(sim) == []
    assert_stock_status(sim, token)
    read_only(sim, STATE, False)
    assert_whole_records(sim, token)
    assert_new_arming_works(sim)


# -- in the middle of an armed session -------------------------------------------

def test_full_state_dir_in_an_armed_session(storage):
    sim = storage
    token = arm(sim)
    with arm_guardian(sim, token) as guard:
        fill(sim, STATE)
        # The session goes on: the guardian's cycles write only in /tmp.
        time.sleep(1)
        assert gate(sim, "--status")["state"] == "armed"
        assert guard.input("ESCAPE\n")
        reply = final_reply(guard)
    # The stop could not be recorded, so the reply says false; the UI is
    # back on stock all the same.
    assert (reply["reason"], reply["returnValue"]) == ("escape", False), reply
    assert luna(sim) == RELEASE_C1
    assert stop_line(sim) is None
    assert_whole_records(sim, token)
    assert_stock_status(sim, token)
    assert_no_home_for_the_companion(sim, token)
    # While full, a restore cannot record its stop and says so.
    reply = gate(sim, "--restore")
    assert (reply["reason"], reply["returnValue"]) == ("restore_blocked", False), reply
    free(sim, STATE)
    reply = gate(sim, "--restore")
    assert (reply["reason"], reply["returnValue"]) == ("explicit_off", True), reply
    assert not sim.exists(ACTIVE)
    assert_whole_records(sim, token)
    assert_new_arming_works(sim)


def test_full_tmp_in_an_armed_session(storage):
    sim = storage
    token = arm(sim)
    with arm_guardian(sim, token) as guard:
        fill(sim, "/tmp")
        # The next heartbeat cannot be recorded: the guardian ends.
        reply = final_reply(guard)
        leases = list(guard.broker.replies)
    assert (reply["reason"], reply["returnValue"]) == ("journal_failed", True), reply
    assert stop_line(sim) == "%s journal_failed\n" % token
    assert not sim.exists(ACTIVE)
    assert luna(sim) == RELEASE_C1
    # A lease that could not be recorded said false.
    assert all(code == 0 or '"returnValue":false' in out for code, out in leases)
    assert_whole_records(sim, token)
    free(sim, "/tmp")
    assert_new_arming_works(sim)


def test_read_only_state_dir_in_an_armed_session(storage):
    sim = storage
    token = arm(sim)
    with arm_guardian(sim, token) as guard:
        read_only(sim, STATE)
        time.sleep(1)
        assert gate(sim, "--status")["state"] == "armed"
        assert guard.input("ESCAPE\n")
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == ("escape", False), reply
    assert luna(sim) == RELEASE_C1
    assert_stock_status(sim, token)
    assert_no_home_for_the_companion(sim, token)
    reply = gate(sim, "--restore")
    assert (reply["reason"], reply["returnValue"]) == ("restore_blocked", False), reply
    read_only(sim, STATE, False)
    assert_whole_records(sim, token)
    reply = gate(sim, "--restore")
    assert (reply["reason"], reply["returnValue"]) == ("explicit_off", True), reply
    assert_new_arming_works(sim)


@pytest.mark.parametrize("how", ["read_only", "full"])
def test_restore_with_a_live_guardian_on_an_unwritable_state_dir(storage, how):
    """No stop record can be written, so the guardian would never see one:
    the restore ends it (SIGTERM) and the UI goes back to stock at once;
    the reply says so with "restore_blocked". Once the StateDir takes
    writes again, the next restore completes."""
    sim = storage
    token = arm(sim)
    with arm_guardian(sim, token) as guard:
        if how == "read_only":
            read_only(sim, STATE)
        else:
            fill(sim, STATE)
        assert gate(sim, "--status")["state"] == "armed"
        reply = gate(sim, "--restore")
        assert (reply["reason"], reply["returnValue"]) == ("restore_blocked", False), reply
        assert not guard.process.alive(), "the guardian outlived the restore"
        ended = final_reply(guard)
    assert (ended["reason"], ended["returnValue"]) == ("signal", False), ended
    # The guardian's end hands the UI back, and the restore does once more.
    assert luna(sim) == RELEASE_C1 + RELEASE_C1
    assert stop_line(sim) is None
    assert_stock_status(sim, token)
    assert_no_home_for_the_companion(sim, token)
    if how == "read_only":
        read_only(sim, STATE, False)
    else:
        free(sim, STATE)
    assert_whole_records(sim, token)
    reply = gate(sim, "--restore")
    assert (reply["reason"], reply["returnValue"]) == ("explicit_off", True), reply
    assert not sim.exists(ACTIVE)
    assert_new_arming_works(sim)


def test_read_only_state_dir_between_the_end_and_the_stop_record(storage):
    """The guardian's cycle waits for the state lock in vain (3000 ms) and
    ends with "state_busy"; its end waits for the lock again, and meanwhile
    the StateDir turns read-only."""
    sim = storage
    token = arm(sim)
    with arm_guardian(sim, token) as guard:
        # A lease waiting for the lock would keep the lock file open for
        # writing, and with it the file system from turning read-only.
        guard.stop_broker()
        fd = os.open(sim.host_path(LOCK), os.O_RDONLY | os.O_CLOEXEC)  # a writer would keep it from going read-only
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            # The cycle gives up after 3 s; its end then waits up to 3 s more.
            time.sleep(4.0)
            read_only(sim, STATE)
            time.sleep(0.5)
        finally:
            os.close(fd)
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == ("state_busy", False), reply
    assert luna(sim) == RELEASE_C1
    assert stop_line(sim) is None
    assert_stock_status(sim, token)
    assert_no_home_for_the_companion(sim, token)
    read_only(sim, STATE, False)
    assert_whole_records(sim, token)
    reply = gate(sim, "--restore")
    assert (reply["reason"], reply["returnValue"]) == ("explicit_off", True), reply
    assert_new_arming_works(sim)
