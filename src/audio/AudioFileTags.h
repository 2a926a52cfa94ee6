#pragma once

#include <cstdint>

// Where the audio frames of an audio file lie between the tags that taggers (and ffmpeg) put
// around them: leading ID3v2 tags, and at the end an ID3v1 tag and an APEv2 tag. A file that
// plays in a loop must leave them out, or every round would insert the tag into the stream,
// where players take it for a broken frame. Ogg files carry their tags inside the stream and
// only leading ID3v2 tags (which have no business there) are looked for in them.
struct AudioRegion {
    uint64_t offset = 0;
    uint64_t length = 0;
};

AudioRegion audioRegionBetweenTags(const uint8_t* data, uint64_t size);
