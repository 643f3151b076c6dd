"""tvsim: the TV simulator the end-to-end scenarios run the real programs in.
See tests/sim/README.md for the API."""

from .arming import (C1_CONFIG, C1_GATE, C1_RUN_DIR, C1_STATE_DIR, CHECKPOINT_DIRS,
                     DOCTOR, HOME_EXE, KEYFILTER, KF_CONFIG, KF_MAGICS, KF_RUN_DIR, KF_STATE_DIR,
                     KF_TARGETS, config_text, new_token)
from .processes import Foreign, Result, Spawned
from .sim import BOOT_ID_PATH, BUILD_MOUNT, DEFAULT_ENV, Sim, parse_mountinfo
from .standins import STANDINS

__all__ = [
    "Sim", "Result", "Spawned", "Foreign", "new_token", "config_text",
    "parse_mountinfo", "BOOT_ID_PATH", "BUILD_MOUNT", "DEFAULT_ENV", "STANDINS",
    "C1_CONFIG", "C1_GATE", "C1_RUN_DIR", "C1_STATE_DIR", "CHECKPOINT_DIRS", "DOCTOR", "HOME_EXE",
    "KEYFILTER", "KF_CONFIG", "KF_MAGICS", "KF_RUN_DIR", "KF_STATE_DIR", "KF_TARGETS",
]
