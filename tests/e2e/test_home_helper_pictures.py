"""The pairing window as it is drawn: the build under test takes the
screenshots of scripts/home-helper-screenshots.sh (real Xvfb, the shipped
bitmaps) and each must be, pixel for pixel, the picture in docs/images that
the host build took. On the ARM machine (scripts/test-target.sh) this
compares the ARM program, drawing with Debian's armhf SDL2, with the host's."""

import glob
import os
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD = os.environ.get("GATES_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD, "home-helper", "home-helper")

pytestmark = pytest.mark.skipif(not os.access(PROGRAM, os.X_OK), reason="home-helper is not built")


def test_every_state_draws_the_documented_picture(tmp_path):
    from PIL import Image, ImageChops

    # As in test_home_helper.py: the system's X and D-Bus libraries keep
    # allocations the leak checker of a sanitized build would report.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "home-helper-screenshots.sh"),
                        BUILD, str(tmp_path)], capture_output=True, text=True, timeout=600, env=env)
    assert r.returncode == 0, r.stderr
    expected = sorted(glob.glob(os.path.join(ROOT, "docs", "images", "home-helper-*.png")))
    assert len(expected) == 10
    differ = []
    for path in expected:
        name = os.path.basename(path)
        with Image.open(path) as want, Image.open(os.path.join(tmp_path, name)) as got:
            want, got = want.convert("RGB"), got.convert("RGB")
            if want.size != got.size or ImageChops.difference(want, got).getbbox() is not None:
                differ.append(name)
    assert differ == [], "drawn unlike docs/images: %s" % differ
