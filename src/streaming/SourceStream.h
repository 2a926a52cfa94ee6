#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/AudioFormat.h"
#include "audio/StreamAudioBuffer.h"
#include "foundation/AtomicSharedPtr.h"

// What the listeners of a mount read from its source, and what a source that takes the mount
// over goes on with: the ring, the stream's format and rates, and the title. Listener, event
// and status sessions on other threads read it without a lock, so every field is an atomic or
// an immutable snapshot. A take-over hands all of it over in one step: the departing source
// takes a snapshot(), the successor continueFrom()s it.
//
// What stays with each source: its codec and Ogg header pages (the successor's stream has its
// own), its title history and event subscribers, and a running ad break.
struct SourceStream {
    // Every field at one moment.
    struct Snapshot {
        std::shared_ptr<StreamAudioBuffer> ring;  // empty: the successor keeps its own ring
        std::shared_ptr<const std::string> title;
        AudioFormat format = AudioFormat::MPEG;
        int32_t bitrate = 128;
        int32_t samplerate = 44100;
        int32_t channels = 2;
        int32_t inputSamplerate = 44100;
    };

    // The ring only when withRing (a read-only ring, a mapped file, is never handed on).
    Snapshot snapshot(bool withRing) const {
        return {withRing ? ring.load() : nullptr,
                title.load(),
                format.load(),
                bitrate.load(),
                samplerate.load(),
                channels.load(),
                inputSamplerate.load()};
    }

    // Takes every field of the snapshot; the ring only when it carries one.
    void continueFrom(const Snapshot& handed) {
        if (handed.ring) {
            ring.store(handed.ring);
        }
        title.store(handed.title);
        format.store(handed.format);
        bitrate.store(handed.bitrate);
        channels.store(handed.channels);
        samplerate.store(handed.samplerate);
        inputSamplerate.store(handed.inputSamplerate);
    }

    AtomicSharedPtr<StreamAudioBuffer> ring;
    AtomicSharedPtr<const std::string> title{std::make_shared<const std::string>()};
    std::atomic<AudioFormat> format{AudioFormat::MPEG};
    std::atomic<int32_t> bitrate{128};
    std::atomic<int32_t> samplerate{44100};
    std::atomic<int32_t> channels{2};
    std::atomic<int32_t> inputSamplerate{44100};
};
