/*
 * Maps each SourceState to a function-local static name, so the returned reference stays valid for
 * the life of the program. Codes outside the five enumerators take the default branch and get
 * "Unknown".
 */
#include "streaming/SourceState.h"

const std::string& sourceStateName(SourceState state) {
    static const std::string initialized = "Intialized";
    static const std::string connecting = "Connecting";
    static const std::string retrying = "Retrying";
    static const std::string active = "Active";
    static const std::string stopped = "Stopped";
    static const std::string unknown = "Unknown";
    switch (state) {
        case SourceState::Initialized:
            return initialized;
        case SourceState::Connecting:
            return connecting;
        case SourceState::Retrying:
            return retrying;
        case SourceState::Active:
            return active;
        case SourceState::Stopped:
            return stopped;
        default:
            return unknown;
    }
}
