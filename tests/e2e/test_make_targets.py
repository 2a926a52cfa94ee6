"""The Makefile's targets that run the suite do the set-up it needs on a fresh clone, whichever
of them is run first: the browser tests need the pinned npm packages, and the fuzz build of
`make test` and `make fuzz` needs clang."""

import subprocess

import pytest

from zorvik import SOURCE_DIR


# A dry run: make prints the commands of the target and of what it depends on, in order.
def dry_run(*args):
    run = subprocess.run(["make", "-n", "-s", "--no-print-directory", *args, "JOBS=1"],
                         cwd=SOURCE_DIR, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


@pytest.mark.parametrize("target", ["test", "test-asan", "test-tsan"])
def test_every_target_that_runs_the_suite_installs_the_npm_packages_first(target):
    lines = dry_run(target)
    suite = next(i for i, line in enumerate(lines) if "ctest" in line)
    assert any("scripts/install-test-npm.sh" in line for line in lines[:suite]), "\n".join(lines)


# make test's fuzz stage, on and off by the processor count, and make fuzz: clang is installed
# before the first clang build, and the fuzzers run once the build is made.
@pytest.mark.parametrize("args,stage", [
    (["test", "FUZZ_IN_TEST_FROM=1"], True),
    (["test", "FUZZ_IN_TEST_FROM=100000"], False),
    (["fuzz"], True),
], ids=["test-with-fuzz-stage", "test-without", "fuzz"])
def test_the_fuzz_build_comes_after_clang_is_installed(args, stage):
    lines = dry_run(*args)
    deps = [i for i, line in enumerate(lines) if "scripts/install-deps.sh" in line]
    clang = [i for i, line in enumerate(lines) if "-DCMAKE_CXX_COMPILER=clang++" in line]
    runs = [i for i, line in enumerate(lines) if "scripts/run-fuzzers.sh" in line]
    if not stage:
        assert not clang and not runs, "\n".join(lines)
        assert not any(lines[i].split()[-1] == "fuzz" for i in deps), "\n".join(lines)
        assert any("left to 'make fuzz'" in line for line in lines), "\n".join(lines)
        return
    assert deps and lines[deps[0]].split()[-1] == "fuzz", "\n".join(lines)
    assert clang and deps[0] < clang[0], "\n".join(lines)
    assert len(runs) == 1 and clang[-1] < runs[0], "\n".join(lines)
    if args[0] == "test":
        # Each target for a few seconds, all at once, beside the suite.
        assert "--parallel" in lines[runs[0]], lines[runs[0]]
