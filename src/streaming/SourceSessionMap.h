#pragma once

// Mount name to the current source session (filled in by the streaming core).
class SourceSessionMap {
public:
    SourceSessionMap() = default;
};
