#pragma once

// Every listener session by id and by mount (filled in by the streaming core).
class ListenerRegistry {
public:
    ListenerRegistry() = default;
    void clear() {}
};
