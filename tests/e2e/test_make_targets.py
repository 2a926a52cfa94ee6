"""The Makefile's targets that run the suite do the set-up it needs on a fresh clone, whichever
of them is run first: the browser tests need the pinned npm packages."""

import subprocess

import pytest

from zorvik import SOURCE_DIR


@pytest.mark.parametrize("target", ["test", "test-asan", "test-tsan"])
def test_every_target_that_runs_the_suite_installs_the_npm_packages_first(target):
    # A dry run: make prints the commands of the target and of what it depends on, in order.
    run = subprocess.run(["make", "-n", "-s", "--no-print-directory", target, "JOBS=1"],
                         cwd=SOURCE_DIR, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    suite = next(i for i, line in enumerate(lines) if "ctest" in line)
    assert any("scripts/install-test-npm.sh" in line for line in lines[:suite]), run.stdout
