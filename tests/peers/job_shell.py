#!/usr/bin/python3
"""A minimal job-control shell, for tests of a program that prompts at a terminal.

Run it as the session leader of a pseudo-terminal (setsid --ctty, the terminal on standard
input): it runs the command as a foreground job in a process group of its own, as an
interactive shell does, so that the terminal's Ctrl-Z stops the job (the job control signals
are discarded in a process group without a shell around it). It reports on standard output,
one line each, and reads commands from the pipe whose descriptor --commands gives:

    pid N                        the job has started
    stopped SIGNAL ECHO ICANON   the job has stopped: the signal and the terminal's modes then
    exited STATUS ECHO ICANON    the job has ended: its wait status as Popen gives it (a
                                 negative number: the signal that ended it) and the modes

ECHO and ICANON are "on" or "off". After a stop it reads one command line: "fg" gives the
terminal back to the job and continues it; "bg" continues it in the background, the shell
keeping the terminal. The job runs without core files.
"""

import argparse
import os
import resource
import signal
import sys
import termios


def modes():
    lflag = termios.tcgetattr(0)[3]
    return " ".join("on" if lflag & flag else "off" for flag in (termios.ECHO, termios.ICANON))


def report(line):
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commands", type=int, required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    commands = os.fdopen(args.commands, "r")
    # A shell takes the terminal back from a job that stopped while it is in the background.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    own_group = os.getpgrp()
    # This process runs no threads: the child may run Python until it execs.
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpid())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        os.close(args.commands)
        os.dup2(0, 1)  # the job's output goes to the terminal, the reports to the test
        os.dup2(0, 2)
        os.execv(args.command[0], args.command)
    os.setpgid(pid, pid)  # also here, whichever of the two comes first
    try:
        os.tcsetpgrp(0, pid)
    except OSError:
        pass  # the child has done it and may have ended already
    report(f"pid {pid}")
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(0, own_group)
            report(f"stopped {signal.Signals(os.WSTOPSIG(status)).name} {modes()}")
            command = commands.readline().strip()
            if command == "fg":
                os.tcsetpgrp(0, pid)
            os.killpg(pid, signal.SIGCONT)
            continue
        os.tcsetpgrp(0, own_group)
        code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        report(f"exited {code} {modes()}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
