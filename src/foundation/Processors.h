#pragma once

#include <vector>

// The number of processors the threading library reports, at least 1 (it reports 0 when it
// cannot tell): the machine's, whatever this process may use. The configuration refuses a
// worker count far beyond it.
unsigned processorCount();

// The processors this process may run on (its affinity when called: taskset, systemd's
// CPUAffinity=), in ascending order, at least one. Workers run one per such processor by
// default and are pinned to them, never to processors the process was kept off.
std::vector<unsigned> allowedProcessors();
