#pragma once

// The number of processors the threading library reports, at least 1 (it reports 0 when it
// cannot tell). One worker runs per processor by default, and the configuration refuses a
// worker count far beyond it.
unsigned processorCount();
