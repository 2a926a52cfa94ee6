#pragma once

// Real encoded audio for parser tests, made at test time with the command-line encoders into a
// temporary directory that is removed again.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDirectory.h"

class EncodedAudio {
  public:
    // A directory of its own (mkdtemp): a name made from the pid could meet a directory a
    // killed earlier test left behind with a half-written file in it.
    EncodedAudio() : temp_("zorvik-audio"), dir_(temp_.path()) {}
    EncodedAudio(const EncodedAudio&) = delete;
    EncodedAudio& operator=(const EncodedAudio&) = delete;

    // Two seconds of a two-tone signal at the given rate and channel count, as a WAV file.
    std::string wav(int rate, int channels) {
        std::string name = "tone-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav";
        std::string path = (dir_ / name).string();
        if (!std::filesystem::exists(path)) {
            run("sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                    " -b 16 " + path + " synth 2 sine 440 sine 660 gain -3",
                path);
        }
        return path;
    }

    // Runs an encoder command with {in} and {out} replaced and returns the bytes it wrote.
    std::vector<uint8_t> encode(const std::string& input, const std::string& commandTemplate,
                                const std::string& outName) {
        std::string out = (dir_ / outName).string();
        std::string command = commandTemplate;
        replace(command, "{in}", input);
        replace(command, "{out}", out);
        run(command, out);
        return read(out);
    }

    std::vector<uint8_t> mp3(int rate = 44100, int channels = 2, int kbps = 128) {
        return encode(wav(rate, channels),
                      "lame --quiet -b " + std::to_string(kbps) + " {in} {out}",
                      "a-" + std::to_string(rate) + "-" + std::to_string(kbps) + ".mp3");
    }
    std::vector<uint8_t> mp2() {
        return encode(wav(44100, 2),
                      "ffmpeg -nostdin -v error -y -i {in} -c:a mp2 -b:a 192k -f mp2 {out}",
                      "a.mp2");
    }
    std::vector<uint8_t> adts(int rate = 44100, int channels = 2) {
        return encode(wav(rate, channels),
                      "ffmpeg -nostdin -v error -y -i {in} -c:a aac -b:a 96k -f adts {out}",
                      "a-" + std::to_string(rate) + "-" + std::to_string(channels) + ".aac");
    }
    // Two seconds of digital silence as ADTS: the encoder writes frames of a dozen bytes.
    std::vector<uint8_t> adtsSilence() {
        return encode("",
                      "ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=44100:cl=stereo -t 2 "
                      "-c:a aac -b:a 96k -f adts {out}",
                      "silence.aac");
    }
    std::vector<uint8_t> vorbis(const std::string& extraArgs = "") {
        std::string command = "oggenc -Q ";
        command += extraArgs;
        command += " {in} -o {out}";
        std::string name = std::to_string(outputs_++);
        name += ".ogg";
        return encode(wav(44100, 2), command, name);
    }
    std::vector<uint8_t> opus() {
        return encode(wav(48000, 2), "opusenc --quiet {in} {out}", "a.opus");
    }
    std::vector<uint8_t> oggFlac() {
        return encode(wav(44100, 2), "flac --ogg -s -o {out} {in}", "a.oga");
    }

    const std::filesystem::path& dir() const { return dir_; }

  private:
    static void replace(std::string& s, const std::string& from, const std::string& to) {
        for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
            s.replace(p, from.size(), to);
        }
    }
    // A busy machine may fail to start the shell or the encoder now and then (fork failing
    // for a moment); the same command is tried again before the test gives up.
    static void run(const std::string& command, const std::string& output) {
        int status = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::error_code ec;
            std::filesystem::remove(output, ec);  // a part written by a failed try
            status = std::system(command.c_str());
            if (status == 0) {
                return;
            }
        }
        throw std::runtime_error("command failed (status " + std::to_string(status) +
                                 "): " + command);
    }
    static std::vector<uint8_t> read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    TempDirectory temp_;
    std::filesystem::path dir_;
    int outputs_ = 0;
};
