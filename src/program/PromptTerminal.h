#pragma once

#include <termios.h>

#include <optional>

// The terminal on standard input while a password is typed at it: echo and line editing off.
// Whatever ends the prompt gives the terminal back as it was: the prompt's own end, SIGINT and
// SIGTERM (handled on the stop-signal thread, which calls putBack), and the other signals that
// end a program at a terminal (SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
// SIGPROF, SIGXCPU, SIGXFSZ), which are caught while the prompt lasts and then end the process
// as they would have. The job control signals (SIGTSTP, SIGTTIN, SIGTTOU) stop it as they
// would, with the terminal given back meanwhile; continued in the foreground, the prompt takes
// the terminal again (in the background it leaves the terminal alone: its read there stops it
// again, until it is brought back). A signal that was ignored when the prompt began stays
// ignored. SIGKILL and SIGSTOP cannot be caught.
//
// Threads: the state is an atomic and the settings it publishes, written before the prompt
// begins; every function may run on any thread, and putBack in a signal handler too. One
// prompt at a time.
namespace PromptTerminal {

// Takes the terminal for a prompt; returns its settings as they were, which end() restores.
// nullopt (and nothing changed) when standard input is no terminal. A process in the
// background takes it once it is in the foreground.
std::optional<termios> begin();
// Ends the prompt: the terminal as it was, the signals' handling as it was.
void end();
// Gives the terminal back as it was when a prompt holds it and the process is in the
// foreground, before a signal ends the process. Async-signal-safe.
void putBack();

}  // namespace PromptTerminal
