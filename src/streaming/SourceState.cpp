#include "streaming/SourceState.h"

const std::string& sourceStateName(int32_t state) {
    static const std::string initialized = "Intialized";
    static const std::string connecting = "Connecting";
    static const std::string retrying = "Retrying";
    static const std::string active = "Active";
    static const std::string stopped = "Stopped";
    static const std::string unknown = "Unknown";
    switch (state) {
        case SOURCE_INITIALIZED:
            return initialized;
        case SOURCE_CONNECTING:
            return connecting;
        case SOURCE_RETRYING:
            return retrying;
        case SOURCE_ACTIVE:
            return active;
        case SOURCE_STOPPED:
            return stopped;
        default:
            return unknown;
    }
}
