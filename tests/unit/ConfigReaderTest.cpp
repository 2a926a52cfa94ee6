#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include <boost/algorithm/string.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fmt/format.h>

#include "LogCapture.h"
#include "foundation/Base64.h"
#include "foundation/ConfigDocument.h"
#include "foundation/ConfigSchema.h"
#include "foundation/PasswordHash.h"
#include "foundation/Processors.h"
#include "foundation/ServerConfig.h"

namespace {

// One configuration read from a file, with what it logged and wrote to standard error.
struct Loaded {
    std::unique_ptr<ServerConfig> config = std::make_unique<ServerConfig>();
    LogCapture log;
    std::string stderrText;

    ServerConfig* operator->() { return config.get(); }
    std::shared_ptr<const MountConfig> mount(const std::string& name) {
        auto it = config->mounts.find(name);
        return it == config->mounts.end() ? nullptr : it->second;
    }
};

std::string writeFile(const std::string& xml) {
    static std::atomic<int> counter{0};
    std::string path = testing::TempDir() + "zorvik-config-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++) + ".xml";
    std::ofstream(path) << xml;
    return path;
}

Loaded load(const std::string& xml) {
    Loaded loaded;
    std::string path = writeFile(xml);
    testing::internal::CaptureStderr();
    try {
        loaded.config->load(path);
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    loaded.stderrText = testing::internal::GetCapturedStderr();
    return loaded;
}

// The lines logged about repeated elements.
std::vector<std::string> repeatedLines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
        if (line.find("Repeated <") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// What loading the file stops with: the text of its InvalidSettingError, or "loaded".
std::string refusal(const std::string& path) {
    ServerConfig config;
    try {
        config.load(path);
    } catch (const InvalidSettingError& e) {
        return e.what();
    }
    return "loaded";
}

// Whether a line logged holds text anywhere.
bool logHolds(const LogCapture& log, const std::string& text) {
    const std::vector<std::string> lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

class ConfigReader : public testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("NO_PROXY");
    }
};

}  // namespace

TEST_F(ConfigReader, EmptyRootGivesTheDefaults) {
    for (const char* xml : {"<icecast></icecast>", "<icecast/>"}) {
        Loaded c = load(xml);
        EXPECT_EQ(c->accessLogPath, "/var/log/vemo/access.log");
        EXPECT_EQ(c->errorLogPath, "/var/log/vemo/error.log");
        EXPECT_EQ(c->workers, -1);
        EXPECT_EQ(c->maxClients, 0);
        EXPECT_EQ(c->maxHttpHeaderSize, 4096u);
        EXPECT_TRUE(c->listenSockets.empty());
        EXPECT_TRUE(c->mounts.empty());
        EXPECT_EQ(c->redisPort, 6379);
        EXPECT_EQ(c->proxy.port, 8080);
        EXPECT_TRUE(c->proxy.host.empty());
        EXPECT_TRUE(c->prerollEnabled);
        EXPECT_FALSE(c->hlsEnabled);
        EXPECT_FALSE(c->emulateStatusPage);
        EXPECT_EQ(c->webRoot, std::filesystem::path("/usr/share/vemo/webroot"));
        EXPECT_EQ(c->adCachePath, "/usr/share/vemo/adcache");
        EXPECT_EQ(c->proxyCachePath, "/usr/share/vemo/proxycache");
        EXPECT_EQ(c->sslCertificate, "/etc/vemo/certs/fullchain.pem");
        EXPECT_EQ(c->sslPrivateKey, "/etc/vemo/certs/fullchain.pem");
        EXPECT_EQ(c->sslAllowedCiphers.size(), 668u);
        EXPECT_TRUE(c->trustedProxies.empty());
        EXPECT_GT(c->loadTime, int64_t{16000000000000000});  // after 2020, in 100 ns units
        EXPECT_TRUE(c.log.contains(
            "[warning] <hostname> not set in your configuration. HLS will not work until is "
            "set."));
    }
}

TEST_F(ConfigReader, LogFileNamesFollowTheLaterKeys) {
    Loaded c = load(
        "<icecast><paths><logdir>/tmp/l</logdir></paths><logging>"
        "<accesslog>a.log</accesslog><access><filename>b.log</filename></access>"
        "<errorlog>e.log</errorlog></logging></icecast>");
    EXPECT_EQ(c->accessLogPath, "/tmp/l/b.log");
    EXPECT_EQ(c->errorLogPath, "/tmp/l/e.log");
}

TEST_F(ConfigReader, WorkersAndClients) {
    // White space around a number is allowed, as everywhere in the file.
    const std::pair<const char*, int> workers[] = {
        {"4", 4}, {"+4", 4}, {" 4\n", 4}, {"-2", -2}, {"0", 0}, {"auto", -1},
    };
    for (auto [text, expected] : workers) {
        Loaded c = load(std::string("<icecast><limits><workers>") + text +
                        "</workers></limits></icecast>");
        EXPECT_EQ(c->workers, expected) << text;
    }
    Loaded good = load("<icecast><limits><clients>250</clients></limits></icecast>");
    EXPECT_EQ(good->maxClients, 250);
    EXPECT_TRUE(good.log.lines().size() == 1);  // only the host name warning
}

TEST_F(ConfigReader, BooleansAndFlags) {
    Loaded c = load(
        "<icecast><hostname>h</hostname>"
        "<limits><max-http-header-size> 8192 "
        "</max-http-header-size></limits><emulation><icecast-status-page>true"
        "</icecast-status-page></emulation><hls><enabled>true</enabled></hls>"
        "<preroll>0</preroll></icecast>");
    EXPECT_EQ(c->maxHttpHeaderSize, 8192u);  // white space around a number is allowed
    EXPECT_TRUE(c->emulateStatusPage);       // boolean: "true" is accepted
    EXPECT_FALSE(c->hlsEnabled);             // flag: only "1" is true
    EXPECT_FALSE(c->prerollEnabled);
    EXPECT_TRUE(c.log.lines().empty());
}

// A numeric setting that holds anything but a number in its range stops the load, naming the
// element, the value, the line and the file: the server never runs on a silent default (an
// empty port gave 8000) or on a wrapped value (70000 listened on 4464).
TEST_F(ConfigReader, InvalidNumbersStopTheLoad) {
    const char* const kPort = "a whole number from 1 to 65535";
    const int64_t mostWorkers = 64 * int64_t{processorCount()};
    const std::string kWorkers = fmt::format(
        "\"auto\" or a whole number from -2147483648 to {} (64 per processor)", mostWorkers);
    const std::string mostWorkersPlusOne = std::to_string(mostWorkers + 1);
    const std::string tooManyWorkers =
        "<limits><workers>" + mostWorkersPlusOne + "</workers></limits>";
    const char* const kSwitch = "0 (off) or another whole number (on)";
    const char* const kPositiveSwitch = "0 (off) or a positive whole number (on)";
    struct Case {
        const char* element;  // inside <icecast>, on line 2 of the file
        const char* name;
        const char* value;  // as the message shows it
        const char* path;
        const char* expected;
    } cases[] = {
        {"<listen-socket><port>eighty</port></listen-socket>", "port", "eighty",
         "icecast.listen-socket.port", kPort},
        {"<listen-socket><port>8001x</port></listen-socket>", "port", "8001x",
         "icecast.listen-socket.port", kPort},
        {"<listen-socket><port></port></listen-socket>", "port", "", "icecast.listen-socket.port",
         kPort},
        {"<listen-socket><port>70000</port></listen-socket>", "port", "70000",
         "icecast.listen-socket.port", kPort},
        {"<listen-socket><port>-5</port></listen-socket>", "port", "-5",
         "icecast.listen-socket.port", kPort},
        {"<listen-socket><port>0</port></listen-socket>", "port", "0", "icecast.listen-socket.port",
         kPort},
        {"<listen-socket><tls>yes</tls></listen-socket>", "tls", "yes", "icecast.listen-socket.tls",
         kPositiveSwitch},
        // Every other switch reads a negative value as on; these two read it as off.
        {"<listen-socket><tls>-1</tls></listen-socket>", "tls", "-1", "icecast.listen-socket.tls",
         kPositiveSwitch},
        {"<listen-socket><ssl>-1</ssl></listen-socket>", "ssl", "-1", "icecast.listen-socket.ssl",
         kPositiveSwitch},
        {"<listen-socket><ssl>+1</ssl></listen-socket>", "ssl", "+1", "icecast.listen-socket.ssl",
         kPositiveSwitch},
        {"<redis><port>70000</port></redis>", "port", "70000", "icecast.redis.port", kPort},
        {"<http-proxy><port>0x50</port></http-proxy>", "port", "0x50", "icecast.http-proxy.port",
         kPort},
        {"<limits><workers>four</workers></limits>", "workers", "four", "icecast.limits.workers",
         kWorkers.c_str()},
        {"<limits><workers>99999999999</workers></limits>", "workers", "99999999999",
         "icecast.limits.workers", kWorkers.c_str()},
        // Far beyond the machine: such a start never reached "Listening".
        {"<limits><workers>100000</workers></limits>", "workers", "100000",
         "icecast.limits.workers", kWorkers.c_str()},
        {tooManyWorkers.c_str(), "workers", mostWorkersPlusOne.c_str(), "icecast.limits.workers",
         kWorkers.c_str()},
        // No sign where the value cannot be negative.
        {"<listen-socket><port>+8000</port></listen-socket>", "port", "+8000",
         "icecast.listen-socket.port", kPort},
        {"<listen-socket><port> -0 </port></listen-socket>", "port", " -0 ",
         "icecast.listen-socket.port", kPort},
        {"<relay><local-mount>/r</local-mount><server>up</server><port>+8001</port></relay>",
         "port", "+8001", "icecast.relay.port", kPort},
        {"<limits><max-http-header-size>+4096</max-http-header-size></limits>",
         "max-http-header-size", "+4096", "icecast.limits.max-http-header-size",
         "a whole number from 0 to 4294967295"},
        {"<logging><error><maxlogs>+3</maxlogs></error></logging>", "maxlogs", "+3",
         "icecast.logging.error.maxlogs", "a whole number from 0 to 200000"},
        {"<logging><error><maxsize>+10MB</maxsize></error></logging>", "maxsize", "+10MB",
         "icecast.logging.error.maxsize", "a size of at least 1 byte, such as 512, 64kb or 10MB"},
        // One suffix, at the end: every occurrence was removed, giving 10 KB.
        {"<logging><error><maxsize>1kb0kb</maxsize></error></logging>", "maxsize", "1kb0kb",
         "icecast.logging.error.maxsize", "a size of at least 1 byte, such as 512, 64kb or 10MB"},
        {"<hls><segment-size>64kbkb</segment-size></hls>", "segment-size", "64kbkb",
         "icecast.hls.segment-size", "a size such as 512 (bytes), 64kb or 10MB"},
        {"<limits><clients>lots</clients></limits>", "clients", "lots", "icecast.limits.clients",
         "a whole number from -2147483648 to 2147483647"},
        {"<limits><max-http-header-size>4294967296</max-http-header-size></limits>",
         "max-http-header-size", "4294967296", "icecast.limits.max-http-header-size",
         "a whole number from 0 to 4294967295"},
        {"<health-checker><bandwidth-limit-mbps>x</bandwidth-limit-mbps></health-checker>",
         "bandwidth-limit-mbps", "x", "icecast.health-checker.bandwidth-limit-mbps",
         "a whole number from -9223372036854775808 to 9223372036854775807"},
        {"<logging><error><maxsize>0</maxsize></error></logging>", "maxsize", "0",
         "icecast.logging.error.maxsize", "a size of at least 1 byte, such as 512, 64kb or 10MB"},
        {"<logging><access><maxsize>5 kb</maxsize></access></logging>", "maxsize", "5 kb",
         "icecast.logging.access.maxsize", "a size of at least 1 byte, such as 512, 64kb or 10MB"},
        {"<logging><playlist><maxlogs>-1</maxlogs></playlist></logging>", "maxlogs", "-1",
         "icecast.logging.playlist.maxlogs", "a whole number from 0 to 200000"},
        {"<hls><segment-size>lots</segment-size></hls>", "segment-size", "lots",
         "icecast.hls.segment-size", "a size such as 512 (bytes), 64kb or 10MB"},
        {"<mount><mount-name>/m</mount-name><max-listeners>ten</max-listeners></mount>",
         "max-listeners", "ten", "icecast.mount.max-listeners",
         "a whole number from -2147483648 to 2147483647"},
        {"<mount><mount-name>/m</mount-name><max-listener-duration>-5</max-listener-duration>"
         "</mount>",
         "max-listener-duration", "-5", "icecast.mount.max-listener-duration",
         "a whole number from 0 to 4294967295"},
        {"<mount><mount-name>/m</mount-name><hidden>true</hidden></mount>", "hidden", "true",
         "icecast.mount.hidden", kSwitch},
        {"<mount><mount-name>/m</mount-name><hls><max-segments-in-playlist>1.5"
         "</max-segments-in-playlist></hls></mount>",
         "max-segments-in-playlist", "1.5", "icecast.mount.hls.max-segments-in-playlist",
         "a whole number from 0 to 4294967295"},
        {"<relay><local-mount>/r</local-mount><server>up</server><port>http</port></relay>", "port",
         "http", "icecast.relay.port", kPort},
        {"<relay><local-mount>/r</local-mount><master><server>up</server><mount>/m</mount>"
         "<port>99999</port></master></relay>",
         "port", "99999", "icecast.relay.master.port", kPort},
        {"<relay><local-mount>/r</local-mount><url>http://u/</url><on-demand>on</on-demand>"
         "</relay>",
         "on-demand", "on", "icecast.relay.on-demand", kSwitch},
        // Control bytes of a value are shown escaped.
        {"<listen-socket><port>80\x01</port></listen-socket>", "port", "80\\x01",
         "icecast.listen-socket.port", kPort},
    };
    for (const Case& c : cases) {
        std::string path = writeFile(std::string("<icecast>\n") + c.element + "\n</icecast>\n");
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << c.element << " loaded";
        } catch (const InvalidSettingError& e) {
            EXPECT_EQ(e.what(), fmt::format("Invalid value \"{}\" for <{}> at line 2 of {} ({}): "
                                            "expected {}",
                                            c.value, c.name, path, c.path, c.expected));
        }
        EXPECT_TRUE(config.listenSockets.empty()) << c.element;
        EXPECT_TRUE(config.mounts.empty()) << c.element;
    }

    // Every such value of the file is named, each on a line of its own.
    std::string path = writeFile(
        "<icecast>\n<listen-socket><port>x</port></listen-socket>\n"
        "<listen-socket><port>8000</port></listen-socket>\n"
        "<mount><mount-name>/m</mount-name>\n<max-listeners>y</max-listeners></mount>\n"
        "</icecast>\n");
    ServerConfig config;
    try {
        config.load(path);
        ADD_FAILURE() << "loaded";
    } catch (const InvalidSettingError& e) {
        const std::string text = e.what();
        std::vector<std::string> lines;
        boost::split(lines, text, boost::is_any_of("\n"));
        ASSERT_EQ(lines.size(), 2u) << e.what();
        EXPECT_TRUE(lines[0].starts_with("Invalid value \"x\" for <port> at line 2 of "))
            << e.what();
        EXPECT_TRUE(lines[1].starts_with("Invalid value \"y\" for <max-listeners> at line 5 of "))
            << e.what();
    }
}

// Each numeric setting of the table refuses a word in place of its number.
TEST_F(ConfigReader, EveryNumericSettingRefusesAWord) {
    for (const NumericSetting& setting : numericSettings()) {
        std::vector<std::string> names;
        boost::split(names, setting.path, boost::is_any_of("."));
        // <icecast><a><b>word</b></a></icecast>, a mount or relay with its name.
        std::string xml = "word";
        for (size_t i = names.size(); i-- > 0;) {
            std::string inside = xml;
            if (i == 1 && names[i] == "mount") {
                inside = "<mount-name>/m</mount-name>" + inside;
            } else if (i == 1 && names[i] == "relay") {
                inside = "<local-mount>/r</local-mount>" + inside;
            }
            xml = "<" + names[i] + ">" + inside + "</" + names[i] + ">";
        }
        std::string path = writeFile(xml);
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << setting.path << " took a word";
        } catch (const InvalidSettingError& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid value \"word\" for <" + names.back() +
                                                 "> at line 1 of " + path + " (" +
                                                 std::string(setting.path) + "): expected "),
                      std::string::npos)
                << e.what();
        }
    }
}

// Values at the edges of their ranges are read as written.
TEST_F(ConfigReader, NumbersAtTheEdgesOfTheirRanges) {
    Loaded c = load(
        "<icecast><hostname>h</hostname>"
        "<listen-socket><port>1</port><tls>0</tls></listen-socket>"
        "<listen-socket><port> 65535 </port><ssl>2147483647</ssl></listen-socket>"
        "<listen-socket><port>\t8000\n</port></listen-socket>"
        "<redis><port>65535</port></redis><http-proxy><port>1</port></http-proxy>"
        "<limits><max-http-header-size>4294967295</max-http-header-size>"
        "<clients>-1</clients><workers>" +
        std::to_string(64 * processorCount()) +
        "</workers></limits>"
        "<logging><error><maxlogs>200000</maxlogs><maxsize>1</maxsize></error>"
        "<access><maxsize> 10MB </maxsize></access><playlist><maxsize>\n2Kb\t</maxsize>"
        "</playlist></logging>"
        "<health-checker><bandwidth-limit-mbps>9223372036854775807</bandwidth-limit-mbps>"
        "</health-checker>"
        "<mount><mount-name>/m</mount-name><max-listener-duration>4294967295"
        "</max-listener-duration><hidden>-7</hidden><max-listeners>-1</max-listeners>"
        "<hls><segment-size>0</segment-size></hls></mount></icecast>");
    ASSERT_EQ(c->listenSockets.size(), 3u);
    EXPECT_EQ(c->listenSockets[0].port, 1);
    EXPECT_FALSE(c->listenSockets[0].tls);
    EXPECT_EQ(c->listenSockets[1].port, 65535);
    EXPECT_TRUE(c->listenSockets[1].tls);
    EXPECT_EQ(c->listenSockets[2].port, 8000);
    EXPECT_EQ(c->redisPort, 65535);
    EXPECT_EQ(c->proxy.port, 1);
    EXPECT_EQ(c->maxHttpHeaderSize, 4294967295u);
    EXPECT_EQ(c->maxClients, -1);
    EXPECT_EQ(c->workers, static_cast<int32_t>(64 * processorCount()));
    EXPECT_EQ(c->bandwidthLimitMbps, std::numeric_limits<int64_t>::max());
    auto m = c.mount("/m");
    EXPECT_EQ(m->maxListenerDuration, 4294967295u);
    EXPECT_TRUE(m->hidden);
    EXPECT_EQ(m->maxListeners, -1);
    EXPECT_TRUE(c.log.lines().empty());
}

// A misspelt element would leave its setting at the default without a word (a misspelt
// bind address listens on every interface): every element the reader does not know is named
// with its path and line. The rest of the file is read as usual.
TEST_F(ConfigReader, UnknownElementsAreReportedWithTheirPathAndLine) {
    std::string path = writeFile(
        "<icecast>\n"
        "<hostname>h</hostname><!-- a comment is no element -->\n"
        "<listen-socket>\n"
        "  <bind-adress>127.0.0.1</bind-adress><port>8000</port>\n"
        "</listen-socket>\n"
        "<limit><workers>2</workers></limit>\n"
        "<vhosts><any-name><hostname>v</hostname><custom-headers><cors><allow-origin>o"
        "</allow-origin></cors></custom-headers></any-name></vhosts>\n"
        "<mount><mount-name>/m</mount-name><authentication type=\"url\"><option "
        "name=\"listener_add\" value=\"http://a/\"/><option name=\"header_prefix\" "
        "value=\"y\"/><opt/></authentication><hls><enabled>1</enabled><segments>3</segments>"
        "</hls></mount>\n"
        // The reader looks names up by paths with "." between them: these are never read.
        "<authentication.health-password>h</authentication.health-password>\n"
        "<mount><mount-name>/n</mount-name><hls.enabled>1</hls.enabled></mount>\n"
        "</icecast>\n");
    Loaded c;
    c.config->load(path);
    ASSERT_EQ(c->listenSockets.size(), 1u);
    EXPECT_EQ(c->listenSockets[0].bindAddress, "0.0.0.0");
    EXPECT_EQ(c->workers, -1);
    EXPECT_TRUE(c.mount("/m")->hlsEnabled);
    EXPECT_FALSE(c.mount("/n")->hlsEnabled);
    EXPECT_EQ(c->healthPassword, "");
    const std::vector<std::string> expected = {
        "[warning] Unknown element <bind-adress> at line 4 of " + path +
            " (icecast.listen-socket.bind-adress) is ignored",
        // Reported once, with nothing inside it.
        "[warning] Unknown element <limit> at line 6 of " + path + " (icecast.limit) is ignored",
        "[warning] Unknown element <segments> at line 8 of " + path +
            " (icecast.mount.hls.segments) is ignored",
        "[warning] Unknown element <authentication.health-password> at line 9 of " + path +
            " (icecast.authentication.health-password) is ignored",
        "[warning] Unknown element <hls.enabled> at line 10 of " + path +
            " (icecast.mount.hls.enabled) is ignored",
    };
    EXPECT_EQ(c.log.lines(), expected);

    // A root of another name is named too (and then the load fails for want of <icecast>).
    Loaded wrongRoot;
    const std::string wrongRootPath = writeFile("<server/>");
    EXPECT_THROW(wrongRoot.config->load(wrongRootPath), boost::property_tree::ptree_bad_path);
    EXPECT_TRUE(wrongRoot.log.contains("[warning] Unknown element <server> at line 1 of " +
                                       wrongRootPath + " (server) is ignored"));
}

TEST_F(ConfigReader, FileSizes) {
    struct Case {
        const char* text;
        uint64_t expected;
        const char* message;  // on standard error, or nullptr
    };
    const Case cases[] = {
        {"5kb", 5120, nullptr},
        {"5KB", 5120, nullptr},
        {"10Mb", 10485760, nullptr},
        {"1gb", 1073741824, nullptr},
        {"2TB", 2199023255552, nullptr},
        {"512", 512, nullptr},
        {"0", 0, nullptr},
        // White space around a size is allowed, as around any number of the file.
        {" 10MB ", 10485760, nullptr},
        {"\n5kb\t", 5120, nullptr},
        {" 512\n", 512, nullptr},
        {"5 kb", 77, "Bad filesize in config: 5 \n"},
        // Only the one suffix at the end is taken off.
        {"1kb0kb", 77, "Bad filesize in config: 1kb0\n"},
        {"5KBKB", 77, "Bad filesize in config: 5kb\n"},
        {"kb", 77, "Bad filesize in config: \n"},
        {"+5", 77, "Bad filesize in config: +5\n"},
        {"lots", 77, "Bad filesize in config: lots\n"},
        {"", 77, "Bad filesize in config: \n"},
        {"-5", 77, "Bad filesize in config: -5\n"},
        {"99999999999tb", 77, "Bad filesize in config: 99999999999\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ServerConfig::parseFileSize(c.text, 77), c.expected) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message ? c.message : "") << c.text;
    }
    Loaded c = load(
        "<icecast><hls><segment-size>64kb</segment-size></hls><mount><mount-name>/a"
        "</mount-name><hls><segment-size>2MB</segment-size></hls></mount></icecast>");
    EXPECT_EQ(c->hlsSegmentSize, 65536u);
    EXPECT_EQ(c.mount("/a")->hlsSegmentSize, 2097152u);
    EXPECT_EQ(c.stderrText, "");
}

TEST_F(ConfigReader, CertificatePrecedence) {
    struct Case {
        const char* paths;
        const char* certificate;
        const char* key;
    };
    const Case cases[] = {
        {"<ssl-certificate>/a.pem</ssl-certificate><tls-certificate>/c.pem</tls-certificate>",
         "/c.pem", "/c.pem"},
        {"<tls-certificate>/c.pem</tls-certificate><ssl_certificate>/b.pem</ssl_certificate>",
         "/c.pem", "/c.pem"},
        {"<ssl_certificate>/b.pem</ssl_certificate>", "/b.pem", "/b.pem"},
        {"<ssl-certificate>/a.pem</ssl-certificate><ssl-private-key>/k.pem</ssl-private-key>",
         "/a.pem", "/k.pem"},
    };
    for (const auto& k : cases) {
        Loaded c = load(std::string("<icecast><paths>") + k.paths + "</paths></icecast>");
        EXPECT_EQ(c->sslCertificate, k.certificate) << k.paths;
        EXPECT_EQ(c->sslPrivateKey, k.key) << k.paths;
    }
    Loaded ciphers =
        load("<icecast><paths><ssl-allowed-ciphers>HIGH</ssl-allowed-ciphers></paths></icecast>");
    EXPECT_EQ(ciphers->sslAllowedCiphers, "HIGH");
}

TEST_F(ConfigReader, ListenSocketsAndVirtualHosts) {
    Loaded c = load(
        "<icecast>"
        "<listen-socket><port>443</port></listen-socket>"
        "<listen-socket><port>8443</port><ssl>1</ssl><bind-address>::1</bind-address>"
        "<custom-headers><add-header name=\"X-A\" value=\"1\"/></custom-headers></listen-socket>"
        "<listen-socket><port>8000</port><tls>0</tls></listen-socket>"
        "<listen-socket><port>9000</port><tls>2</tls></listen-socket>"
        "<vhosts><host><hostname>a.example</hostname></host>"
        "<!-- a comment is not a host -->"
        "<other><hostname>b.example</hostname><ssl-certificate>/b.pem</ssl-certificate>"
        "</other></vhosts>"
        "</icecast>");
    ASSERT_EQ(c->listenSockets.size(), 4u);
    EXPECT_EQ(c->listenSockets[0].bindAddress, "0.0.0.0");
    EXPECT_TRUE(c->listenSockets[0].tls);
    EXPECT_EQ(c->listenSockets[1].bindAddress, "::1");
    EXPECT_TRUE(c->listenSockets[1].tls);
    ASSERT_TRUE(c->listenSockets[1].customHeaders);
    EXPECT_EQ(c->listenSockets[1].customHeaders->headerBlock, "X-A: 1\r\n");
    EXPECT_FALSE(c->listenSockets[2].tls);
    EXPECT_FALSE(c->listenSockets[2].customHeaders);
    EXPECT_TRUE(c->listenSockets[3].tls);
    ASSERT_EQ(c->vhosts.size(), 2u);
    EXPECT_EQ(c->vhosts["a.example"].sslCertificate, "/etc/vemo/certs/fullchain.pem");
    EXPECT_EQ(c->vhosts["a.example"].sslPrivateKey, "/etc/vemo/certs/fullchain.pem");
    EXPECT_EQ(c->vhosts["b.example"].sslPrivateKey, "/b.pem");
}

TEST_F(ConfigReader, RelayForms) {
    Loaded c = load(
        "<icecast>"
        "<relay><local-mount>/url</local-mount><url>https://up.example/x?a=1</url>"
        "<on-demand>1</on-demand></relay>"
        "<relay><local-mount>/server</local-mount><server>up.example</server></relay>"
        "<relay><local-mount>/stop</local-mount><url>http://u/s</url><auto-stop>1</auto-stop>"
        "<hls-relay>1</hls-relay><enabled>0</enabled></relay>"
        "<relay><local-mount>/master</local-mount><master><server>m.example</server>"
        "<port>8001</port><mount>/src</mount><on-demand>1</on-demand></master>"
        "<auto-stop>1</auto-stop><hls-relay>1</hls-relay></relay>"
        "</icecast>");
    auto url = c.mount("/url");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->relayUrl, "https://up.example/x?a=1");
    EXPECT_TRUE(url->relayEnabled);
    EXPECT_TRUE(url->onDemand);
    EXPECT_FALSE(url->autoStop);
    EXPECT_EQ(url->pool, "");  // record defaults, not those of a <mount>
    EXPECT_EQ(c.mount("/server")->relayUrl, "http://up.example:80/");
    auto stop = c.mount("/stop");
    EXPECT_TRUE(stop->autoStop);
    EXPECT_TRUE(stop->hlsRelay);
    EXPECT_FALSE(stop->relayEnabled);
    EXPECT_TRUE(
        c.log.contains("[warning] /stop: <auto-stop> can only be used with on-demand relays. "
                       "Ignoring."));
    auto master = c.mount("/master");
    EXPECT_EQ(master->relayUrl, "http://m.example:8001/src");
    EXPECT_TRUE(master->relayEnabled);
    EXPECT_TRUE(master->onDemand);  // master.on-demand is the default of on-demand
    EXPECT_TRUE(master->autoStop);
    EXPECT_FALSE(master->hlsRelay);  // only the second form reads it

    // The master form without its mount is named with its line (see
    // MissingRequiredChildrenNameTheirLine).
    EXPECT_THROW(load("<icecast><relay><local-mount>/m</local-mount><master><server>s</server>"
                      "</master></relay></icecast>"),
                 InvalidSettingError);
}

TEST_F(ConfigReader, RelayWhoseURLNamesNoHostIsIgnored) {
    Loaded c = load(
        "<icecast>"
        "<mount><mount-name>/kept</mount-name><max-listeners>3</max-listeners></mount>"
        "<relay><local-mount>/kept</local-mount><url>http:///nohost</url></relay>"
        "<relay><local-mount>/bare</local-mount></relay>"
        "<relay><local-mount>/spaced</local-mount><url>http://exa mple/x</url></relay>"
        "<relay><local-mount>/good</local-mount><url>http://up.example/x</url></relay>"
        "<relay><local-mount>/far</local-mount><url>http://up.example:99999/x</url></relay>"
        "<relay><local-mount>/zero</local-mount><url>http://up.example:0/x</url></relay>"
        "</icecast>");
    static constexpr const char* kNoHost = " ignored because its URL does not name a host";
    static constexpr const char* kNoPort = " ignored because its URL has no port from 1 to 65535";
    struct Case {
        const char* mount;
        bool configured;  // as a mount of its own, without the relay
        const char* why = kNoHost;
    };
    const Case cases[] = {{"/kept", true},
                          {"/bare", false},
                          {"/spaced", false},
                          {"/far", false, kNoPort},
                          {"/zero", false, kNoPort}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mount);
        EXPECT_TRUE(c.log.contains(std::string("[warning] <relay> for ") + k.mount + k.why));
        auto mount = c.mount(k.mount);
        EXPECT_EQ(bool(mount), k.configured);
        if (mount) {
            EXPECT_EQ(mount->relayUrl, "");
            EXPECT_EQ(mount->maxListeners, 3);
        }
    }
    ASSERT_TRUE(c.mount("/good"));
    EXPECT_EQ(c.mount("/good")->relayUrl, "http://up.example/x");
}

TEST_F(ConfigReader, RelayPortIsTheNumberItsCheckAccepts) {
    // A port may have white space around it, as every number of the file (a sign it may not
    // have): the URL carries the number, not the text.
    const char* const ports[] = {"8001", " 8001 ", "\n  8001\n", "08001"};
    for (const char* port : ports) {
        SCOPED_TRACE(port);
        Loaded c = load(std::string("<icecast>"
                                    "<relay><local-mount>/server</local-mount>"
                                    "<server>up.example</server><port>") +
                        port +
                        "</port><mount>/src</mount></relay>"
                        "<relay><local-mount>/master</local-mount><master>"
                        "<server>m.example</server><port>" +
                        port +
                        "</port><mount>/src</mount></master></relay>"
                        "</icecast>");
        ASSERT_TRUE(c.mount("/server"));
        EXPECT_EQ(c.mount("/server")->relayUrl, "http://up.example:8001/src");
        ASSERT_TRUE(c.mount("/master"));
        EXPECT_EQ(c.mount("/master")->relayUrl, "http://m.example:8001/src");
        EXPECT_FALSE(c.log.contains("ignored"));
    }
}

TEST_F(ConfigReader, MountDefaultsAndKeys) {
    Loaded c = load(
        "<icecast>"
        "<mount><mount-name>/plain</mount-name></mount>"
        "<mount type=\"live\"><mount-name>/full</mount-name><username>u</username>"
        "<password>p</password><max-listeners>5</max-listeners><max-listener-duration>60"
        "</max-listener-duration><hidden>1</hidden><fallback-mount>/plain</fallback-mount>"
        "<fallback-override>1</fallback-override><fallback-enabled>0</fallback-enabled>"
        "<type>audio/mpeg</type><bitrate>128</bitrate><channels>2</channels>"
        "<samplerate>44100</samplerate><hls><segment-size>5kb</segment-size>"
        "<max-segments-in-playlist>7</max-segments-in-playlist></hls>"
        "<preroll>http://ads/pre.mp3</preroll><postroll>post.mp3</postroll>"
        "<midroll-webhook>http://ads/mid</midroll-webhook><pool>p1</pool></mount>"
        "<mount><mount-name>/hls1</mount-name><hls>1</hls></mount>"
        "<mount><mount-name>/hls2</mount-name><hls><enabled>1</enabled></hls></mount>"
        "<mount><mount-name>/hls3</mount-name><hls>1<enabled>0</enabled></hls></mount>"
        "<mount type=\"odd\"><mount-name>/odd</mount-name></mount>"
        "</icecast>");
    auto plain = c.mount("/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "/plain");
    EXPECT_EQ(plain->pool, "default");
    EXPECT_TRUE(plain->fallbackEnabled);
    EXPECT_FALSE(plain->hlsEnabled);
    EXPECT_EQ(plain->maxListeners, 0);
    EXPECT_FALSE(plain->customHeaders);

    auto full = c.mount("/full");
    EXPECT_EQ(full->username, "u");
    EXPECT_EQ(full->password, "p");
    EXPECT_EQ(full->maxListeners, 5);
    EXPECT_EQ(full->maxListenerDuration, 60u);
    EXPECT_TRUE(full->hidden);
    EXPECT_EQ(full->fallbackMount, "/plain");
    EXPECT_TRUE(full->fallbackOverride);
    EXPECT_FALSE(full->fallbackEnabled);
    EXPECT_EQ(full->contentType, "audio/mpeg");
    EXPECT_EQ(full->bitrate, "128");
    EXPECT_EQ(full->channels, "2");
    EXPECT_EQ(full->sampleRate, "44100");
    EXPECT_EQ(full->hlsSegmentSize, 5120u);
    EXPECT_EQ(full->hlsMaxSegments, 7u);
    EXPECT_EQ(full->prerollUrl, "http://ads/pre.mp3");
    EXPECT_EQ(full->postrollUrl, "post.mp3");
    EXPECT_EQ(full->midrollWebhookUrl, "http://ads/mid");
    EXPECT_EQ(full->pool, "p1");

    EXPECT_TRUE(c.mount("/hls1")->hlsEnabled);
    EXPECT_TRUE(c.mount("/hls2")->hlsEnabled);
    EXPECT_FALSE(c.mount("/hls3")->hlsEnabled);  // hls.enabled decides over hls
    EXPECT_TRUE(c.mount("/odd"));
    EXPECT_TRUE(c.log.contains("[warning] Unsupported mount type: odd"));

    EXPECT_THROW(load("<icecast><mount><username>x</username></mount></icecast>"),
                 InvalidSettingError);
}

TEST_F(ConfigReader, DefaultMountFromSourcePasswordIsReusedByLaterElements) {
    Loaded onlyPassword = load(
        "<icecast><authentication><source-password>s3</source-password></authentication>"
        "</icecast>");
    auto fallback = onlyPassword.mount("/*");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->username, "source");
    EXPECT_EQ(fallback->password, "s3");

    Loaded overridden = load(
        "<icecast><authentication><source-password>s3</source-password></authentication>"
        "<mount type=\"default\"><mount-name>/ignored</mount-name><max-listeners>9"
        "</max-listeners></mount></icecast>");
    auto def = overridden.mount("/*");
    ASSERT_TRUE(def);
    EXPECT_EQ(overridden.mount("/ignored"), nullptr);
    EXPECT_EQ(def->name, "/*");
    EXPECT_EQ(def->username, "");
    EXPECT_EQ(def->password, "");
    EXPECT_EQ(def->maxListeners, 9);

    // A relay and a later mount element of the same name update one record.
    Loaded merged = load(
        "<icecast><relay><local-mount>/r</local-mount><url>http://u/r</url></relay>"
        "<mount><mount-name>/r</mount-name><password>p</password></mount></icecast>");
    EXPECT_EQ(merged.mount("/r")->relayUrl, "http://u/r");
    EXPECT_EQ(merged.mount("/r")->password, "p");
}

TEST_F(ConfigReader, InvalidMountNamesAreRefused) {
    Loaded c = load(
        "<icecast><mount><mount-name>/a/../b</mount-name></mount>"
        "<mount><mount-name>live</mount-name></mount>"
        "<relay><local-mount>/x y</local-mount><url>http://u/</url></relay>"
        "<mount><mount-name>/ok/sub</mount-name></mount></icecast>");
    EXPECT_EQ(c->mounts.size(), 1u);
    EXPECT_TRUE(c.mount("/ok/sub"));
    EXPECT_TRUE(
        c.log.contains("[warning] <mount> ignored because its mount name is not valid: /a/../b"));
    EXPECT_TRUE(
        c.log.contains("[warning] <relay> ignored because its mount name is not valid: /x y"));
}

// A mount name wrapped onto lines of its own (as XML formatters write a long text) made the
// whole mount "not valid": it was left out with a warning only, and the shared source password
// fed it, its own user, password and listener authentication gone. White space around a mount
// name is dropped (a name holds none), on a relay's too.
TEST_F(ConfigReader, WhiteSpaceAroundAMountNameIsDropped) {
    Loaded c = load(
        "<icecast>\n<authentication><source-password>shared</source-password></authentication>\n"
        "<mount>\n  <mount-name>\n    /live\n  </mount-name>\n  <username>enc</username>\n"
        "  <password>own</password>\n  <authentication type=\"url\">\n    <option "
        "name=\"listener_add\" value=\"http://a/\"/>\n  </authentication>\n</mount>\n"
        "<relay><local-mount>\n\t/up\r\n</local-mount><url>http://u/</url></relay>\n</icecast>\n");
    ASSERT_TRUE(c.mount("/live"));
    EXPECT_EQ(c.mount("/live")->username, "enc");
    EXPECT_EQ(c.mount("/live")->password, "own");
    EXPECT_EQ(c.mount("/live")->listenerAddUrl, "http://a/");
    ASSERT_TRUE(c.mount("/up"));
    EXPECT_EQ(c.mount("/up")->relayUrl, "http://u/");
    EXPECT_EQ(c->mounts.size(), 3u);  // and "/*" of the source password
    EXPECT_FALSE(logHolds(c.log, "not valid")) << testing::PrintToString(c.log.lines());
}

// A mount left out for its name takes its credentials and authentication with it, so its
// encoders and listeners are the default mount's: one that holds any stops the load, naming
// the name and its line. One that holds none is still only named in a warning
// (InvalidMountNamesAreRefused).
TEST_F(ConfigReader, InvalidMountNameOfAMountWithCredentialsStopsTheLoad) {
    struct Case {
        const char* name;  // on line 3
        const char* inside;
        const char* escaped;
        const char* credential;
    } cases[] = {
        {"/a/../b", "<password>pw</password>", "/a/../b", "password"},
        {"live", "<username>enc</username>", "live", "username"},
        {"\n  /x y\n", "<health-password>h</health-password>", "/x y", "health-password"},
        {"/",
         "<authentication type=\"url\"><option name=\"listener_add\" value=\"http://a/\"/>"
         "</authentication>",
         "/", "authentication"},
        {"/a\x1b[31m", "<password>pw</password>", "/a\\x1b[31m", "password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            writeFile(std::string("<icecast>\n<mount>\n<mount-name>") + c.name + "</mount-name>\n" +
                      c.inside + "</mount>\n</icecast>\n");
        EXPECT_EQ(refusal(path),
                  fmt::format("Invalid mount name \"{}\" of <mount-name> at line 3 of {} "
                              "(icecast.mount.mount-name): the mount holds <{}>, which would not "
                              "be applied; a mount name is \"/\" followed by segments of visible "
                              "characters, none of them \".\" or \"..\"",
                              c.escaped, path, c.credential));
    }
    // The default mount's name is not used.
    Loaded c = load(
        "<icecast><mount type=\"default\"><mount-name>any</mount-name><password>pw</password>"
        "</mount></icecast>");
    EXPECT_EQ(c.mount("/*")->password, "pw");
}

// A credential written as an attribute (<health-password value="..."/>) was read as an empty
// one: /health and /MOUNT/health answered without credentials, and the administrator was
// locked out, without a word. One with no text but attributes stops the load (its value is not
// shown); an attribute on any other element that the reader does not read is named in a
// warning.
TEST_F(ConfigReader, CredentialsWrittenAsAttributesStopTheLoad) {
    struct Case {
        const char* element;  // on line 2
        const char* name;
        const char* path;
        const char* attributes;
    } cases[] = {
        {"<authentication><health-password value=\"Hidden-1\"/></authentication>",
         "health-password", "icecast.authentication.health-password", "value"},
        {"<authentication><admin-password value=\"Hidden-1\"/></authentication>", "admin-password",
         "icecast.authentication.admin-password", "value"},
        {"<authentication><source-password password=\"Hidden-1\" user=\"s\">\n  "
         "</source-password></authentication>",
         "source-password", "icecast.authentication.source-password", "password, user"},
        {"<mount><mount-name>/m</mount-name><health-password value=\"Hidden-1\"/></mount>",
         "health-password", "icecast.mount.health-password", "value"},
        {"<mount><mount-name>/m</mount-name><password value=\"Hidden-1\"></password></mount>",
         "password", "icecast.mount.password", "value"},
        {"<mount><mount-name>/m</mount-name><username value=\"enc\"/><password>p</password>"
         "</mount>",
         "username", "icecast.mount.username", "value"},
        {"<health-checker><rr-health-password value=\"Hidden-1\"/></health-checker>",
         "rr-health-password", "icecast.health-checker.rr-health-password", "value"},
        {"<redis><auth-password value=\"Hidden-1\"/></redis>", "auth-password",
         "icecast.redis.auth-password", "value"},
        {"<http-proxy><password value=\"Hidden-1\"/></http-proxy>", "password",
         "icecast.http-proxy.password", "value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        const std::string path =
            writeFile(std::string("<icecast>\n") + c.element + "\n</icecast>\n");
        EXPECT_EQ(refusal(path), fmt::format("No text in <{}> at line 2 of {} ({}), only the "
                                             "attribute {}, which is not read: the credential is "
                                             "the text between the tags, <{}>...</{}>",
                                             c.name, path, c.path, c.attributes, c.name, c.name));
    }

    struct Warned {
        const char* element;  // on line 2
        std::string warning;  // with {} for the file
    } warned[] = {
        {"<authentication><admin-password value=\"Hidden-1\">real</admin-password>"
         "</authentication>",
         "Attribute value of <admin-password> at line 2 of {} "
         "(icecast.authentication.admin-password) is ignored: the value of <admin-password> is "
         "the text between its tags"},
        {"<hostname lang=\"en\">h</hostname>",
         "Attribute lang of <hostname> at line 2 of {} (icecast.hostname) is ignored: the value "
         "of <hostname> is the text between its tags"},
        {"<listen-socket port=\"8001\"><port>8000</port></listen-socket>",
         "Attribute port of <listen-socket> at line 2 of {} (icecast.listen-socket) is ignored: "
         "<listen-socket> takes its settings from the elements inside it"},
        {"<mount type=\"live\" name=\"/x\"><mount-name>/m</mount-name></mount>",
         "Attribute name of <mount> at line 2 of {} (icecast.mount) is ignored: <mount> takes "
         "only type"},
        {"<paths><alias source=\"/a\" dest=\"/b\" status=\"301\"/></paths>",
         "Attribute status of <alias> at line 2 of {} (icecast.paths.alias) is ignored: <alias> "
         "takes only source and dest"},
        // A virtual host's element may have any name: it is shown escaped.
        {"<vhosts><h\x1b[31m lang=\"en\"><hostname>h</hostname></h\x1b[31m></vhosts>",
         "Attribute lang of <h\\x1b[31m> at line 2 of {} (icecast.vhosts.h\\x1b[31m) is "
         "ignored: <h\\x1b[31m> takes its settings from the elements inside it"},
        {"<custom-headers><add-header name=\"X-A\" value=\"1\" always=\"1\"/></custom-headers>",
         "Attribute always of <add-header> at line 2 of {} (icecast.custom-headers.add-header) is "
         "ignored: <add-header> takes only name and value"},
    };
    for (const Warned& w : warned) {
        SCOPED_TRACE(w.element);
        const std::string path =
            writeFile(std::string("<icecast>\n") + w.element + "\n</icecast>\n");
        Loaded c;
        c.config->load(path);
        EXPECT_TRUE(c.log.contains("[warning] " + fmt::format(fmt::runtime(w.warning), path)))
            << testing::PrintToString(c.log.lines());
        EXPECT_FALSE(logHolds(c.log, "Hidden-1"));
    }
    Loaded admin = load(std::string("<icecast>\n") + warned[0].element + "\n</icecast>\n");
    EXPECT_EQ(admin->adminPassword, "real");
    // The attributes the reader reads are named nowhere.
    Loaded c = load(
        "<icecast><mount type=\"live\"><mount-name>/m</mount-name></mount><paths><alias "
        "source=\"/a\" dest=\"/b\"/></paths><custom-headers><add-header name=\"X-A\" value=\"1\"/>"
        "</custom-headers></icecast>");
    EXPECT_FALSE(logHolds(c.log, "Attribute")) << testing::PrintToString(c.log.lines());
}

// Configuration text in a warning is escaped like every outside value: a "&#27;" or "&#10;" in
// the file coloured or split the console and error-log line.
TEST_F(ConfigReader, NamesInWarningsAreEscaped) {
    Loaded c = load(
        "<icecast><mount type=\"li&#27;[31mve\"><mount-name>/m</mount-name>"
        "<authentication type=\"url\"><option name=\"listener_add\" value=\"http://a/\"/>"
        "<option name=\"my&#10;stery\" value=\"x\"/></authentication></mount></icecast>");
    EXPECT_TRUE(c.log.contains("[warning] Unsupported mount type: li\\x1b[31mve"))
        << testing::PrintToString(c.log.lines());
    EXPECT_TRUE(c.log.contains("[warning] Unsupported authentication option type: my\\x0astery"))
        << testing::PrintToString(c.log.lines());
}

TEST_F(ConfigReader, AuthenticationOptions) {
    Loaded c = load(
        "<icecast>"
        "<mount><mount-name>/a</mount-name><authentication type=\"url\">"
        "<option name=\"stream_auth\" value=\"http://auth/s\"/>"
        "<option name=\"listener_add\" value=\"http://auth/add\"/>"
        "<option name=\"listener_remove\" value=\"http://auth/rm\"/>"
        "<option name=\"auth_header\" value=\"icecast-auth-user: 1\"/>"
        "<option name=\"headers\" value=\"User-Agent,,Referer\"/>"
        "<option name=\"header_prefix\" value=\"hdr_\"/>"
        "<option value=\"nameless\"/>"
        "<option name=\"mystery\" value=\"x\"/>"
        "</authentication></mount>"
        "<mount><mount-name>/b</mount-name><authentication type=\"url\">"
        "<option name=\"listener_remove\" value=\"http://auth/rm\"/>"
        "<option name=\"headers\" value=\"User-Agent, Referer\"/>"
        "</authentication></mount>"
        "</icecast>");
    auto a = c.mount("/a");
    EXPECT_EQ(a->streamAuthUrl, "http://auth/s");
    EXPECT_EQ(a->listenerAddUrl, "http://auth/add");
    EXPECT_EQ(a->listenerRemoveUrl, "http://auth/rm");
    EXPECT_EQ(a->streamAuthHeader, "icecast-auth-user: 1");
    EXPECT_EQ(a->listenerAddHeader, "icecast-auth-user: 1");
    EXPECT_EQ(a->forwardedHeaders, (std::vector<std::string>{"user-agent", "referer"}));
    EXPECT_EQ(a->headerPrefix, "hdr_");
    EXPECT_TRUE(c.log.contains("[warning] Unsupported authentication option type: mystery"));
    EXPECT_EQ(c.mount("/b")->forwardedHeaders,
              (std::vector<std::string>{"user-agent", " referer"}));

    EXPECT_THROW(load("<icecast><mount><mount-name>/c</mount-name><authentication>"
                      "<option name=\"stream_auth\" value=\"x\"/></authentication></mount>"
                      "</icecast>"),
                 InvalidSettingError);
}

// An authentication the server cannot do passed with a warning, and the mount then admitted
// every listener: only type="url" is taken, and an option written twice (the last one was in
// effect) is refused too, each with the element, its line and the file.
TEST_F(ConfigReader, MountAuthenticationOtherThanByURLStopsTheLoad) {
    struct Case {
        const char* authentication;         // on line 3, its options on line 4 and 5
        std::vector<std::string> messages;  // with {} for the file
    };
    const char* const kPath = "(icecast.mount.authentication)";
    const char* const kOptionPath = "(icecast.mount.authentication.option)";
    const std::string noWebhook =
        "<authentication> of mount /m at line 3 of {} (icecast.mount.authentication) names no "
        "webhook: without an option stream_auth, listener_add or listener_remove that has a "
        "value it checks nothing";
    const Case cases[] = {
        {"<authentication type=\"htpasswd\">\n<option name=\"filename\" value=\"x\"/>",
         {fmt::format("Unsupported type \"htpasswd\" of <authentication> at line 3 of {{}} {}: "
                      "only type=\"url\" is supported, and without it the mount would admit "
                      "everybody",
                      kPath)}},
        {"<authentication type=\"URL\">\n<option name=\"listener_add\" value=\"http://a/\"/>",
         {fmt::format("Unsupported type \"URL\" of <authentication> at line 3 of {{}} {}: only "
                      "type=\"url\" is supported, and without it the mount would admit "
                      "everybody",
                      kPath)}},
        {"<authentication type=\"url\" mode=\"x\">\n"
         "<option name=\"listener_add\" value=\"http://a/\"/>",
         {fmt::format("Unsupported attribute mode of <authentication> at line 3 of {{}} {}: it "
                      "takes only type=\"url\"",
                      kPath)}},
        {"<authentication mode=\"url\">\n<option name=\"listener_add\" value=\"http://a/\"/>",
         {fmt::format("Missing attribute type=\"url\" of <authentication> at line 3 of {{}} {}",
                      kPath),
          fmt::format("Unsupported attribute mode of <authentication> at line 3 of {{}} {}: it "
                      "takes only type=\"url\"",
                      kPath)}},
        {"<authentication type=\"url\">\n<option name=\"listener_add\" value=\"http://a/\"/>\n"
         "<option name=\"listener_add\" value=\"http://b/\"/>",
         {fmt::format("Repeated option \"listener_add\" of <authentication> at lines 4 and 5 of "
                      "{{}} {}: only one is read, and which one was meant cannot be told; write "
                      "it once",
                      kPath)}},
        // An authentication that checks nothing: the mount admitted every listener, and the
        // webhook was never called.
        {"<authentication type=\"url\">", {noWebhook}},
        {"<authentication type=\"url\">\n"
         "<!-- <option name=\"listener_add\" value=\"http://a/\"/> -->",
         {noWebhook}},
        {"<authentication type=\"url\">\n<option name=\"auth_header\" value=\"x-ok: 1\"/>\n"
         "<option name=\"header_prefix\" value=\"x-\"/>",
         {noWebhook}},
        // Options the reader cannot read may be the very check that was meant. Their text is
        // not shown: it may be a URL with credentials.
        {"<authentication type=\"url\">\n<option name=\"listener_add\">http://u:p@a/</option>",
         {fmt::format("Text in <option> at line 4 of {{}} {} is not read: an option's value is its "
                      "attribute value=\"...\"",
                      kOptionPath),
          noWebhook}},
        {"<authentication type=\"url\">\n<option Name=\"listener_add\" Value=\"http://a/\"/>",
         {fmt::format("Unsupported attribute Name of <option> at line 4 of {{}} {}: an option "
                      "takes only name=\"...\" and value=\"...\"",
                      kOptionPath),
          fmt::format("Unsupported attribute Value of <option> at line 4 of {{}} {}: an option "
                      "takes only name=\"...\" and value=\"...\"",
                      kOptionPath),
          noWebhook}},
        {"<authentication type=\"url\">\n<option name=\"listener_add\" value=\"\"/>",
         {fmt::format("Empty value of option \"listener_add\" of <option> at line 4 of {{}} {}",
                      kOptionPath),
          noWebhook}},
        // One webhook does not make up for another option that cannot be read.
        {"<authentication type=\"url\">\n<option name=\"stream_auth\" value=\"http://a/\"/>\n"
         "<option name=\"listener_add\"/>",
         {fmt::format("Empty value of option \"listener_add\" of <option> at line 5 of {{}} {}",
                      kOptionPath)}},
        {"<authentication type=\"url\">\n<option name=\"stream_auth\" value=\"http://a/\"/>\n"
         "<option name=\"listener_add\" value=\"http://b/\" mode=\"x\"/>",
         {fmt::format("Unsupported attribute mode of <option> at line 5 of {{}} {}: an option "
                      "takes only name=\"...\" and value=\"...\"",
                      kOptionPath)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authentication);
        std::string path =
            writeFile(std::string("<icecast>\n<mount><mount-name>/m</mount-name>\n") +
                      c.authentication + "\n</authentication></mount>\n</icecast>\n");
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << "loaded";
        } catch (const InvalidSettingError& e) {
            std::vector<std::string> expected;
            for (const std::string& message : c.messages) {
                expected.push_back(fmt::format(fmt::runtime(message), path));
            }
            EXPECT_EQ(e.what(), boost::join(expected, "\n"));
        }
    }

    // One webhook of any of the three is a check (a listener_remove alone only tells).
    for (const char* option : {"stream_auth", "listener_add", "listener_remove"}) {
        Loaded c = load(fmt::format(
            "<icecast><mount><mount-name>/m</mount-name><authentication type=\"url\"><option "
            "name=\"{}\" value=\"http://a/\"/></authentication></mount></icecast>",
            option));
        EXPECT_TRUE(c.mount("/m")) << option;
    }
}

// A single element written twice was taken silently, the first one winning: a password
// "rotated" by adding a line stayed the old one, and with two <paths> the certificate written
// in the second was never read. One that holds credentials (or holds elements that do) stops
// the load, naming it and its lines; any other is named in a warning.
TEST_F(ConfigReader, RepeatedSingleElementsAreNamed) {
    struct Case {
        const char* elements;  // the first on line 2, the second on line 3
        std::string name;
        std::string path;
        bool stops;
    };
    const Case cases[] = {
        {"<authentication><admin-password>old</admin-password>\n"
         "<admin-password>new</admin-password></authentication>",
         "admin-password", "icecast.authentication.admin-password", true},
        {"<authentication><source-password>old</source-password>\n"
         "<source-password>new</source-password></authentication>",
         "source-password", "icecast.authentication.source-password", true},
        {"<authentication><admin-password>a</admin-password></authentication>\n"
         "<authentication><admin-password>b</admin-password></authentication>",
         "authentication", "icecast.authentication", true},
        {"<mount><mount-name>/m</mount-name><password>old</password>\n"
         "<password>new</password></mount>",
         "password", "icecast.mount.password", true},
        {"<mount><mount-name>/m</mount-name><username>a</username>\n<username>b</username>"
         "</mount>",
         "username", "icecast.mount.username", true},
        {"<mount><mount-name>/m</mount-name><health-password>a</health-password>\n"
         "<health-password>b</health-password></mount>",
         "health-password", "icecast.mount.health-password", true},
        {"<mount><mount-name>/m</mount-name><authentication type=\"url\"><option "
         "name=\"listener_add\" value=\"http://a/\"/></authentication>\n<authentication "
         "type=\"url\"><option name=\"listener_add\" value=\"http://b/\"/></authentication>"
         "</mount>",
         "authentication", "icecast.mount.authentication", true},
        {"<redis><auth-password>a</auth-password></redis>\n<redis><hostname>h</hostname></redis>",
         "redis", "icecast.redis", true},
        {"<http-proxy><password>a</password>\n<password>b</password></http-proxy>", "password",
         "icecast.http-proxy.password", true},
        {"<paths><logdir>/tmp</logdir></paths>\n<paths><ssl-certificate>/c.pem</ssl-certificate>"
         "</paths>",
         "paths", "icecast.paths", false},
        {"<hostname>a</hostname>\n<hostname>b</hostname>", "hostname", "icecast.hostname", false},
        {"<mount><mount-name>/m</mount-name><max-listeners>1</max-listeners>\n"
         "<max-listeners>2</max-listeners></mount>",
         "max-listeners", "icecast.mount.max-listeners", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        std::string path = writeFile(std::string("<icecast>\n") + c.elements + "\n</icecast>\n");
        const std::string named =
            fmt::format("Repeated <{}> at lines 2 and 3 of {} ({}): ", c.name, path, c.path);
        if (c.stops) {
            ServerConfig config;
            try {
                config.load(path);
                ADD_FAILURE() << "loaded";
            } catch (const InvalidSettingError& e) {
                EXPECT_EQ(e.what(), named +
                                        "only one is read, and which one was meant cannot be "
                                        "told; write it once");
            }
        } else {
            Loaded loaded = load(std::string("<icecast>\n") + c.elements + "\n</icecast>\n");
            const std::string note = c.name == "paths"
                                         ? "only the first one's settings are read (the <alias> "
                                           "rules of every one are)"
                                         : "only the first one is read";
            const std::vector<std::string> repeated = repeatedLines(loaded.log);
            ASSERT_EQ(repeated.size(), 1u);
            EXPECT_TRUE(
                repeated[0].starts_with("[warning] Repeated <" + c.name + "> at lines 2 and 3 of "))
                << repeated[0];
            EXPECT_TRUE(repeated[0].ends_with(" (" + c.path + "): " + note)) << repeated[0];
        }
    }
    // What the reader reads every one of is no repetition; three are named at once.
    Loaded c = load(
        "<icecast>\n<listen-socket><port>8000</port></listen-socket>\n"
        "<listen-socket><port>8001</port></listen-socket>\n"
        "<trusted-proxies>127.0.0.1</trusted-proxies><trusted-proxies>::1</trusted-proxies>\n"
        "<custom-headers><add-header name=\"a\" value=\"1\"/><add-header name=\"b\" value=\"2\"/>"
        "<cors><allow-origin>x</allow-origin><allow-origin>y</allow-origin></cors>"
        "</custom-headers>\n"
        "<paths><alias source=\"/a\" dest=\"/b\"/><alias source=\"/c\" dest=\"/d\"/></paths>\n"
        "<mount><mount-name>/m</mount-name><authentication type=\"url\">"
        "<option name=\"listener_add\" value=\"http://a/\"/>"
        "<option name=\"stream_auth\" value=\"http://a/\"/></authentication></mount>\n"
        "<hostname>a</hostname>\n<hostname>b</hostname>\n<hostname>c</hostname>\n"
        "</icecast>\n");
    const std::vector<std::string> repeated = repeatedLines(c.log);
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_TRUE(repeated[0].starts_with("[warning] Repeated <hostname> at lines 8, 9 and 10 of "))
        << repeated[0];
    EXPECT_EQ(c->hostname, "a");
}

TEST_F(ConfigReader, AliasRules) {
    Loaded c = load(
        "<icecast><paths>"
        "<alias source=\"/\" dest=\"/index.html\"/>"
        "<alias source=\"/a\" dest=\"b\"/>"
        "<alias/>"
        "<alias source=\"x\" dest=\"/y\"/>"
        "<alias source=\"/s\"/>"
        "<alias source=\"/\" dest=\"/status.xsl\"/>"
        "</paths></icecast>");
    ASSERT_EQ(c->aliases.size(), 1u);
    EXPECT_EQ(c->aliases["/"].dest, "/status.xsl");
    auto lines = c.log.lines();
    std::vector<std::string> expected = {
        "[warning] <hostname> not set in your configuration. HLS will not work until is set.",
        "[warning] Alias rule ignored because the dest does not start with /",
        "[warning] Alias rule ignored because it has no \"source\".",
        "[warning] Alias rule ignored because the source does not start with /",
        "[warning] Alias rule ignored because it has no \"dest\".",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ConfigReader, CustomHeadersAtEveryLevel) {
    Loaded c = load(
        "<icecast>"
        "<custom-headers><add-header name=\"X-B\" value=\"2\"/><add-header name=\"X-A\" "
        "value=\"1\"/><cors><allow-origin>https://a.example</allow-origin><allow-origin>"
        "https://b.example</allow-origin><expose-headers>icy-br</expose-headers></cors>"
        "</custom-headers>"
        "<custom-headers><add-header name=\"X-A\" value=\"3\"/></custom-headers>"
        "<vhosts><host><hostname>v</hostname><custom-headers><add-header name=\"X-V\" "
        "value=\"v\"/></custom-headers></host></vhosts>"
        "<mount><mount-name>/m</mount-name><custom-headers><add-header value=\"nameless\"/>"
        "</custom-headers></mount>"
        "</icecast>");
    EXPECT_EQ(c->customHeaders.headerBlock, "X-A: 3\r\nX-B: 2\r\n");
    EXPECT_EQ(c->customHeaders.allowedOrigins,
              (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_EQ(c->customHeaders.exposeHeaders, "icy-br");
    EXPECT_EQ(c->vhosts["v"].customHeaders->headerBlock, "X-V: v\r\n");
    EXPECT_EQ(c.mount("/m")->customHeaders->headerBlock, ": nameless\r\n");
}

TEST_F(ConfigReader, WeakAdminPasswordWarns) {
    Loaded weak = load(
        "<icecast><authentication><admin-password>tuvlor</admin-password></authentication>"
        "</icecast>");
    EXPECT_TRUE(weak.log.contains(
        "[warning] **\n**WARNING: Weak admin password detected. Please change your admin "
        "password.**\n**"));
    Loaded strong = load(
        "<icecast><authentication><admin-password>x8Jq2mZ</admin-password></authentication>"
        "</icecast>");
    EXPECT_EQ(strong->adminPassword, "x8Jq2mZ");
    EXPECT_EQ(strong.log.lines().size(), 1u);
}

TEST_F(ConfigReader, TrustedProxies) {
    Loaded c = load(
        "<icecast><trusted-proxies> 10.0.0.1, ::1,,192.0.2.9, ::FFFF:127.0.0.1,2001:DB8:0::1 "
        "</trusted-proxies></icecast>");
    // Kept in the text the client addresses are compared in: an IPv4-mapped address as IPv4.
    EXPECT_EQ(c->trustedProxies, (std::vector<std::string>{"10.0.0.1", "::1", "192.0.2.9",
                                                           "127.0.0.1", "2001:db8::1"}));
    EXPECT_TRUE(c->isTrustedProxy("::1"));
    EXPECT_TRUE(c->isTrustedProxy("127.0.0.1"));
    EXPECT_FALSE(c->isTrustedProxy("10.0.0.2"));

    // Every element counts, not only the first: each one is checked like the first.
    Loaded two = load(
        "<icecast><trusted-proxies>10.0.0.1</trusted-proxies><hostname>h</hostname>"
        "<trusted-proxies>10.0.0.2, ::1</trusted-proxies></icecast>");
    EXPECT_EQ(two->trustedProxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "::1"}));
    EXPECT_TRUE(two->isTrustedProxy("10.0.0.2"));
}

// An entry that is no address would be compared as written and never match: the proxy would be
// off without a word. Each one is named like any other invalid value.
TEST_F(ConfigReader, TrustedProxiesThatAreNoAddressStopTheLoad) {
    for (const char* entry : {"127.0.0.0/8", "proxy.example", "10.0.0.1:8080", "[::1]", "010.0.0.1",
                              "127.0.0.1 10.0.0.1"}) {
        std::string path = writeFile(std::string("<icecast>\n<trusted-proxies>10.0.0.1, ") + entry +
                                     "</trusted-proxies>\n</icecast>\n");
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << entry << " loaded";
        } catch (const InvalidSettingError& e) {
            EXPECT_EQ(e.what(), fmt::format("Invalid value \"{}\" for <trusted-proxies> at line 2 "
                                            "of {} (icecast.trusted-proxies): expected IP "
                                            "addresses separated by commas, such as 127.0.0.1, "
                                            "::1 (no ranges or host names)",
                                            entry, path));
        }
        EXPECT_TRUE(config.trustedProxies.empty()) << entry;
    }
}

TEST_F(ConfigReader, HttpProxyEnvironment) {
    struct Case {
        const char* value;
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
        const char* error;  // logged, or nullptr
    };
    const Case cases[] = {
        {"http://alice:s3cret@proxy.example:3128", "proxy.example", 3128, "alice", "s3cret",
         nullptr},
        {"http://proxy.example:3128/", "proxy.example", 3128, "", "", nullptr},
        // The password keeps everything after the first ":"; escapes are decoded.
        {"http://bob:pa:ss@p:8888", "p", 8888, "bob", "pa:ss", nullptr},
        {"http://b%40x:p%3Aw%25@p:1", "p", 1, "b@x", "p:w%", nullptr},
        {"http://proxy.example", "", 8080, "", "",
         "[error] Invalid formatting of HTTP_PROXY environment variable"},
        {"http://u:p@proxy.example:70000", "", 8080, "", "",
         "[error] Invalid formatting of HTTP_PROXY environment variable (invalid port?)"},
        {"http://proxy.example:99999999999999999999", "", 8080, "", "",
         "[error] Invalid formatting of HTTP_PROXY environment variable (invalid port?)"},
        {"not a url", "", 8080, "", "", nullptr},
    };
    for (const auto& k : cases) {
        ::setenv("HTTP_PROXY", k.value, 1);
        Loaded c = load("<icecast><hostname>h</hostname></icecast>");
        EXPECT_EQ(c->proxy.host, k.host) << k.value;
        EXPECT_EQ(c->proxy.port, k.port) << k.value;
        EXPECT_EQ(c->proxy.username, k.user) << k.value;
        EXPECT_EQ(c->proxy.password, k.password) << k.value;
        if (k.error) {
            EXPECT_EQ(c.log.lines(), std::vector<std::string>{k.error}) << k.value;
        } else {
            EXPECT_TRUE(c.log.lines().empty()) << k.value;
        }
    }
    // The configuration's own keys win over the environment; NO_PROXY is the list's default.
    ::setenv("HTTP_PROXY", "http://u:p@env:3128", 1);
    ::setenv("NO_PROXY", "localhost, 127.0.0.1", 1);
    Loaded c = load(
        "<icecast><http-proxy><port>9000</port><username>cfg</username></http-proxy>"
        "</icecast>");
    EXPECT_EQ(c->proxy.host, "env");
    EXPECT_EQ(c->proxy.port, 9000);
    EXPECT_EQ(c->proxy.username, "cfg");
    EXPECT_EQ(c->proxy.password, "p");
    EXPECT_EQ(c->proxy.noProxy, (std::vector<std::string>{"localhost", "127.0.0.1"}));
    Loaded listed = load("<icecast><http-proxy><no-proxy>a,b</no-proxy></http-proxy></icecast>");
    EXPECT_EQ(listed->proxy.noProxy, (std::vector<std::string>{"a", "b"}));
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("NO_PROXY");
}

TEST_F(ConfigReader, FileAndRootErrors) {
    EXPECT_THROW(load("<icecast><limits></icecast>"),
                 boost::property_tree::xml_parser::xml_parser_error);
    ServerConfig config;
    EXPECT_THROW(config.load("/nonexistent/zorvik.xml"),
                 boost::property_tree::xml_parser::xml_parser_error);
    try {
        load("<server/>");
        FAIL() << "a file without <icecast> must not load";
    } catch (const boost::property_tree::ptree_bad_path& e) {
        EXPECT_STREQ(e.what(), "No such node (icecast)");
    }
}

// What is not XML is refused with its line, like any syntax error: an end tag that does not
// name the element it closes passed the check as "syntax is OK" before.
TEST_F(ConfigReader, SyntaxErrorsNameTheirLine) {
    struct Case {
        const char* inside;  // inside <icecast>, from line 2 of the file
        int line;
        const char* error;
    } cases[] = {
        {"<hostname>radio</hostnme>", 2, "invalid closing tag name"},
        {"<hostname>radio</HOSTNAME>", 2, "invalid closing tag name"},
        {"<limits>\n<workers>2</limits>\n</workers>", 3, "invalid closing tag name"},
        // </icecast> closes <limits>
        {"<limits>\n<workers>2</workers>", 4, "invalid closing tag name"},
    };
    for (const Case& c : cases) {
        const std::string path =
            writeFile(std::string("<icecast>\n") + c.inside + "\n</icecast>\n");
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << c.inside << " loaded";
        } catch (const boost::property_tree::xml_parser_error& e) {
            EXPECT_EQ(e.what(), fmt::format("{}({}): {}", path, c.line, c.error)) << c.inside;
        }
    }
}

// Markup that the parser skips or keeps as written was read as something else than what the
// file says: a password declared as an entity (<!DOCTYPE ... [<!ENTITY pw "...">]>, "&pw;")
// was the text "&pw;", and a second root element (appended with new passwords) was dropped
// without a word. Each is refused with its line; what the parser reads as written is not.
TEST_F(ConfigReader, MarkupThatWouldNotBeReadAsWrittenIsRefused) {
    const std::string declaration =
        "a document type declaration (<!DOCTYPE ...>, <!ENTITY ...>) is not allowed: the "
        "configuration takes none, and the entities it declares would not be expanded";
    const std::string entity =
        "an entity reference that is not declared: only &amp; &lt; &gt; &quot; &apos; and "
        "character references such as &#38; are taken (write & as &amp;)";
    struct Case {
        const char* xml;
        int line;
        std::string error;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE icecast [\n<!ENTITY adminpw \"Right-pw-1\">\n]>\n"
         "<icecast><authentication><admin-password>&adminpw;</admin-password></authentication>"
         "</icecast>\n",
         2, declaration},
        {"<!DOCTYPE icecast SYSTEM \"passwords.dtd\">\n<icecast/>\n", 1, declaration},
        // The parser skips these as markup it does not know.
        {"<!doctype icecast>\n<icecast/>\n", 1, declaration},
        {"<icecast>\n<!ENTITY pw \"x\">\n</icecast>\n", 2, declaration},
        {"<icecast>\n<authentication><admin-password>&adminpw;</admin-password>"
         "</authentication>\n</icecast>\n",
         2, entity},
        {"<icecast>\n<mount><mount-name>/m</mount-name>\n<authentication type=\"url\"><option "
         "name=\"listener_add\" value=\"&hook;\"/></authentication></mount>\n</icecast>\n",
         3, entity},
        {"<icecast>\n<authentication><admin-password>a</admin-password></authentication>\n"
         "</icecast>\n<!-- added -->\n<icecast>\n<authentication><admin-password>b"
         "</admin-password><health-password>h</health-password></authentication>\n</icecast>\n",
         5,
         "a second root element <icecast> after <icecast>: a file has one root element, "
         "<icecast>, with every setting inside it"},
        {"<icecast/>\n<x\x1b[31m/>\n", 2,
         "a second root element <x\\x1b[31m> after <icecast>: a file has one root element, "
         "<icecast>, with every setting inside it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const std::string path = writeFile(c.xml);
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << "loaded";
        } catch (const boost::property_tree::xml_parser_error& e) {
            EXPECT_EQ(e.what(), fmt::format("{}({}): {}", path, c.line, c.error));
            EXPECT_EQ(std::string(e.what()).find("Right-pw-1"), std::string::npos);
        }
    }

    // What the parser reads as written: the references it replaces, an "&" that starts none,
    // and whatever comments, CDATA sections and processing instructions hold.
    Loaded c = load(
        "<?xml version=\"1.0\"?>\n<!-- <!DOCTYPE x> &pw; -->\n<icecast>\n"
        "<authentication><admin-password>a&amp;b&#38;c&#x26;d&lt;&gt;&quot;&apos;e&f & g;h"
        "</admin-password><source-password><![CDATA[&pw;<!DOCTYPE>]]></source-password>"
        "</authentication>\n<?check &pw; ?>\n</icecast>\n<!-- after the root -->\n");
    EXPECT_EQ(c->adminPassword, "a&b&c&d<>\"'e&f & g;h");
    EXPECT_EQ(c->sourcePassword, "&pw;<!DOCTYPE>");
}

// Only a regular file of at most kLargestFile bytes is read: a device or a FIFO was read for
// ever (or waited for a writer), so each is refused without reading a byte, as is a
// directory or a larger file. A file of exactly the limit is read.
TEST_F(ConfigReader, OnlyARegularFileOfAtMostTheLimitIsRead) {
    LogCapture log;  // the file that loads logs its warnings here
    const std::string fifo =
        testing::TempDir() + "zorvik-config-fifo-" + std::to_string(::getpid());
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = testing::TempDir();
    // <icecast>, a comment filling the file up to its size, </icecast>.
    auto ofSize = [](size_t size) {
        const std::string head = "<icecast><!--";
        const std::string tail = "--></icecast>";
        return writeFile(head + std::string(size - head.size() - tail.size(), 'x') + tail);
    };
    const std::string atTheLimit = ofSize(ConfigDocument::kLargestFile);
    const std::string overTheLimit = ofSize(ConfigDocument::kLargestFile + 1);
    const std::string tooLarge =
        "larger than 8388608 bytes, more than any configuration file holds";
    const std::pair<std::string, std::string> refused[] = {
        {"/dev/zero", "not a regular file"},
        {"/dev/urandom", "not a regular file"},
        {fifo, "not a regular file"},
        {directory, "not a regular file"},
        {overTheLimit, tooLarge},
    };
    for (const auto& [path, error] : refused) {
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << path << " loaded";
        } catch (const boost::property_tree::xml_parser_error& e) {
            EXPECT_EQ(e.what(), path + ": " + error);
        }
    }
    ::unlink(fifo.c_str());
    ServerConfig config;
    EXPECT_NO_THROW(config.load(atTheLimit));
}

TEST_F(ConfigReader, ValuesAreNotTrimmed) {
    Loaded c = load(
        "<icecast><hostname> radio.example </hostname><limits><workers> 4 "
        "</workers></limits></icecast>");
    EXPECT_EQ(c->hostname, " radio.example ");
    EXPECT_EQ(c->workers, 4);  // a number may have white space around it
}

// The XML parser descends one call per level: 10,000 levels ran it out of stack (SIGSEGV in
// -t and at the start). Deeper than any setting could need is refused with the line of the
// element that went too deep, whatever stands between the tags, and the same nesting one
// level less is read. Each decoration below would lead a reader that did not follow the
// parser's own rules to count fewer levels than the parser descends.
TEST_F(ConfigReader, NestingDeeperThanAnySettingIsRefused) {
    const int most = ConfigDocument::kMostDepth;
    struct Decoration {
        const char* name;
        const char* attributes;  // of every start tag
        const char* between;     // before every start tag
    };
    const Decoration decorations[] = {
        {"plain", "", ""},
        {"empty-element text in an attribute", " v=\"/>\"", ""},
        {"closing tags in single quotes", " v='</x>' w=\"'\"", ""},
        {"closing tag in a comment", "", "<!-- </x> -->"},
        {"closing tag in CDATA", "", "<![CDATA[</x>]]>"},
        {"closing tag in a processing instruction", "", "<?pi </x>?>"},
        {"closing tag in another <! node", "", "<!ELEMENT </x>>"},
    };
    // A document type whose entity holds a closing tag: a file with one is refused, but only
    // once the nesting has been read past it.
    const std::string doctype = "<!DOCTYPE icecast [ <!ENTITY e \"</x>\"> ]>\n";
    // The prologue, then <icecast> and levels - 1 elements inside it, one start tag on each
    // line.
    auto nested = [](int levels, const Decoration& d, const std::string& prologue = "") {
        std::string xml = prologue + "<icecast>";
        for (int i = 1; i < levels; ++i) {
            xml += std::string("\n") + d.between + "<x" + d.attributes + ">";
        }
        for (int i = 1; i < levels; ++i) {
            xml += "</x>";
        }
        return xml + "</icecast>\n";
    };
    for (const Decoration& d : decorations) {
        SCOPED_TRACE(d.name);
        const bool declares = std::string_view(d.between).starts_with("<!ELEMENT");
        if (!declares) {
            Loaded deepest = load(nested(most, d));
            const auto lines = deepest.log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.ends_with("(icecast.x) is ignored");
            }));
        }
        for (const std::string& prologue : {std::string(), doctype}) {
            const std::string path = writeFile(nested(most + 1, d, prologue));
            ServerConfig config;
            try {
                config.load(path);
                ADD_FAILURE() << "loaded";
            } catch (const boost::property_tree::xml_parser_error& e) {
                // Level n is n - 1 lines below the root, which follows the prologue.
                EXPECT_EQ(e.what(), fmt::format("{}({}): elements nested more than {} levels deep",
                                                path, most + 1 + (prologue.empty() ? 0 : 1), most));
            }
        }
        const std::string path = writeFile(nested(most, d, doctype));
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << "loaded";
        } catch (const boost::property_tree::xml_parser_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(
                path +
                "(1): a document type declaration (<!DOCTYPE ...>, <!ENTITY ...>) is not "
                "allowed"))
                << e.what();
        }
    }
    for (int levels : {2000, 10000, 1000000}) {
        EXPECT_THROW(load(nested(levels, decorations[0], doctype)),
                     boost::property_tree::xml_parser_error)
            << levels;
    }
}

// A second <mount> of a name is read over the first one's record, so that the password the
// first one set is gone: the merge stays, and both lines are named.
TEST_F(ConfigReader, RepeatedMountIsReadOverTheFirstWithAWarning) {
    const std::string path = writeFile(
        "<icecast>\n"
        "<mount><mount-name>/live</mount-name><password>first</password></mount>\n"
        "<relay><local-mount>/r</local-mount><url>http://u/r</url></relay>\n"
        "<mount><mount-name>/r</mount-name><password>p</password></mount>\n"
        "<mount><mount-name>/other</mount-name></mount>\n"
        "<mount>\n<mount-name>/live</mount-name><max-listeners>5</max-listeners></mount>\n"
        "<mount type=\"default\"><mount-name>/a</mount-name></mount>\n"
        "<mount type=\"default\"><mount-name>/b</mount-name></mount>\n"
        "</icecast>\n");
    Loaded c;
    c.config->load(path);
    auto live = c.mount("/live");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->password, "");
    EXPECT_EQ(live->maxListeners, 5);
    EXPECT_EQ(c.mount("/r")->relayUrl, "http://u/r");  // a relay and a mount: no warning
    const std::string tail =
        ": the second <mount> is read over the first, and every setting it leaves out (a "
        "password too) goes back to its default";
    std::vector<std::string> repeated;
    for (const std::string& line : c.log.lines()) {
        if (line.find("configured twice") != std::string::npos) {
            repeated.push_back(line);
        }
    }
    const std::vector<std::string> expected = {
        "[warning] Mount /live is configured twice, at lines 2 and 6 of " + path + tail,
        "[warning] Mount /* is configured twice, at lines 8 and 9 of " + path + tail,
    };
    EXPECT_EQ(repeated, expected);
}

// A password that begins as a hash must be one the verifier matches: a hash copied with its
// line break, a field short, a count of 0 or one the verifier refuses, or a key that is not
// base64 passed the check and then refused everybody. Each is named like any other invalid
// value (without the value: it is a secret's hash), for every password a client's is
// checked against; a plain password is taken as it is.
// A value that holds a hash is a hash, never a plain password: copied with the white space of
// a pretty-printed file around it, the reader took it as a plain password, so the real
// password was refused and the element's own text let in. White space around it is dropped;
// anything else there, and any hash that can never match (that of the empty text included),
// stops the load.
TEST_F(ConfigReader, PasswordHashesThatCanNeverMatchStopTheLoad) {
    const std::string good = hashPasswordWithSalt("abc", "abcdefghijklmnopqrstuv", 1000);
    const std::string fields = good.substr(0, good.rfind('$'));  // without the key
    const std::string key = good.substr(good.rfind('$') + 1);
    const char* const kSpace =
        "it holds white space or a control character (a line break copied with it?)";
    const char* const kBefore =
        "there is text before \"pbkdf2_sha256$\" (the \"Hash: \" of the prompt, or a quote, "
        "copied with it?)";
    const char* const kCount = "its iteration count is not a whole number from 1 to 10000000";
    const char* const kSalt =
        "its salt is empty or holds characters other than letters, digits, + and /";
    const char* const kKey = "its last field is not the base64 text of a 32-byte key";
    struct Case {
        std::string value;
        std::string fault;  // empty: the value loads
    };
    const Case cases[] = {
        {good, ""},
        {"pbkdf2_sha256", ""},  // a plain password: no "$" after the scheme
        {"plain pass\n", ""},
        {"\n        " + good + "\n    ", ""},  // on a line of its own in an indented file
        {good + "\n", ""},
        {"\n" + good, ""},
        {" \t" + good + " \r\n", ""},
        {"Hash: " + good, kBefore},
        {"\"" + good + "\"", kBefore},
        {"'" + good + "'", kBefore},
        {"x" + good, kBefore},
        {good + "\"", kKey},
        {good.substr(0, 30) + " " + good.substr(30), kSpace},
        {good + "$x", "it has 5 fields separated by \"$\" where a hash has 4"},
        {"pbkdf2_sha256$1000$" + key, "it has 3 fields separated by \"$\" where a hash has 4"},
        {"pbkdf2_sha256$", "it has 2 fields separated by \"$\" where a hash has 4"},
        {"pbkdf2_sha256$0$abcdefghijklmnopqrstuv$" + key, kCount},
        {"pbkdf2_sha256$10000001$abcdefghijklmnopqrstuv$" + key, kCount},
        {"pbkdf2_sha256$99999999999999999999$abcdefghijklmnopqrstuv$" + key, kCount},
        {"pbkdf2_sha256$01000$abcdefghijklmnopqrstuv$" + key, kCount},
        {"pbkdf2_sha256$+1000$abcdefghijklmnopqrstuv$" + key, kCount},
        {"pbkdf2_sha256$1e3$abcdefghijklmnopqrstuv$" + key, kCount},
        {"pbkdf2_sha256$1000$$" + key, kSalt},
        {"pbkdf2_sha256$1000$abc-def$" + key, kSalt},
        {fields + "$" + key.substr(0, 43), kKey},
        {fields + "$" + key.substr(0, 42) + "!=", kKey},
        {fields + "$" + key + "==", kKey},
        {fields + "$", kKey},
        {fields + "$" + base64Encode(std::string(31, 'k')), kKey},
        {"\n " + hashPasswordWithSalt("", "abcdefghijklmnopqrstuv", 1000) + "\n",
         "it is the hash of an empty password, which never matches"},
    };
    struct Element {
        const char* xml;  // with %s for the value
        const char* name;
        const char* path;
        std::string ServerConfig::*read;  // null: the /m mount's
        std::string MountConfig::*readOfMount;
    };
    const Element elements[] = {
        {"<authentication><admin-password>%s</admin-password></authentication>", "admin-password",
         "icecast.authentication.admin-password", &ServerConfig::adminPassword, nullptr},
        {"<authentication><source-password>%s</source-password></authentication>",
         "source-password", "icecast.authentication.source-password", &ServerConfig::sourcePassword,
         nullptr},
        {"<authentication><health-password>%s</health-password></authentication>",
         "health-password", "icecast.authentication.health-password", &ServerConfig::healthPassword,
         nullptr},
        {"<mount><mount-name>/m</mount-name><password>%s</password></mount>", "password",
         "icecast.mount.password", nullptr, &MountConfig::password},
        {"<mount><mount-name>/m</mount-name><health-password>%s</health-password></mount>",
         "health-password", "icecast.mount.health-password", nullptr, &MountConfig::healthPassword},
    };
    for (const Element& element : elements) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(element.name) + " " + c.value);
            std::string xml = element.xml;
            boost::replace_first(xml, "%s", c.value);
            std::string path = writeFile("<icecast>\n" + xml + "\n</icecast>\n");
            ServerConfig config;
            testing::internal::CaptureStderr();
            try {
                config.load(path);
                EXPECT_EQ(c.fault, "");
                // What a client's password is checked against.
                const std::string& loaded = element.read != nullptr
                                                ? config.*element.read
                                                : *config.mounts.at("/m").*element.readOfMount;
                EXPECT_EQ(loaded, configuredPassword(c.value));
                if (holdsPasswordHash(c.value)) {
                    EXPECT_EQ(loaded, good);
                }
            } catch (const InvalidSettingError& e) {
                EXPECT_EQ(e.what(),
                          fmt::format("Invalid password hash for <{}> at line 2 of {} ({}): {}; "
                                      "expected the text --hashpassword prints, or a plain "
                                      "password that does not hold \"pbkdf2_sha256$\"",
                                      element.name, path, element.path, c.fault));
                // The value is not shown.
                EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
            }
            testing::internal::GetCapturedStderr();
            // The verifier takes exactly the hashes the reader takes.
            if (holdsPasswordHash(c.value)) {
                EXPECT_EQ(passwordHashFault(c.value), c.fault);
                EXPECT_EQ(verifyPassword(configuredPassword(c.value), "abc"), c.fault.empty());
            }
        }
    }
}

// A required child that is missing names the element, its line and the file, like every other
// fault of the file: "No such node (mount-name)" named neither.
TEST_F(ConfigReader, MissingRequiredChildrenNameTheirLine) {
    struct Case {
        const char* element;  // on line 2; its child elements on line 3
        std::string message;  // with {} for the file
    };
    const Case cases[] = {
        {"<mount type=\"default\">\n<password>p</password></mount>",
         "Missing <mount-name> in <mount> at line 2 of {} (icecast.mount)"},
        {"<mount>\n<max-listeners>3</max-listeners></mount>",
         "Missing <mount-name> in <mount> at line 2 of {} (icecast.mount)"},
        {"<relay>\n<url>http://up.example/x</url></relay>",
         "Missing <local-mount> in <relay> at line 2 of {} (icecast.relay)"},
        {"<relay>\n<local-mount>/r</local-mount><master><server>up</server></master></relay>",
         "Missing <mount> in <master> at line 3 of {} (icecast.relay.master)"},
        {"<mount>\n<mount-name>/m</mount-name><authentication><option name=\"stream_auth\" "
         "value=\"http://a/\"/></authentication></mount>",
         "Missing attribute type=\"url\" of <authentication> at line 3 of {} "
         "(icecast.mount.authentication)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        std::string path = writeFile(std::string("<icecast>\n") + c.element + "\n</icecast>\n");
        ServerConfig config;
        try {
            config.load(path);
            ADD_FAILURE() << "loaded";
        } catch (const InvalidSettingError& e) {
            EXPECT_EQ(e.what(), fmt::format(fmt::runtime(c.message), path));
        }
    }
    // A relay without a master server takes its mount from elsewhere; an empty one is the
    // second form.
    Loaded c = load(
        "<icecast><relay><local-mount>/r</local-mount><master><server></server></master>"
        "<url>http://up.example/x</url></relay></icecast>");
    ASSERT_TRUE(c.mount("/r"));
    EXPECT_EQ(c.mount("/r")->relayUrl, "http://up.example/x");
}

// Every page and file under a web root that is not there would be a 404 with no other sign.
TEST_F(ConfigReader, WebRootThatIsNoDirectoryWarns) {
    const std::string file = writeFile("<icecast/>");
    const std::string missing = testing::TempDir() + "zorvik-no-such-webroot";
    struct Case {
        std::string webroot;
        bool warned;
    };
    for (const Case& c : {Case{testing::TempDir(), false}, Case{missing, true}, Case{file, true}}) {
        SCOPED_TRACE(c.webroot);
        Loaded loaded = load("<icecast><hostname>h</hostname><paths><webroot>" + c.webroot +
                             "</webroot></paths></icecast>");
        const std::string warning =
            "[warning] <webroot> " + loaded->webRoot.string() +
            " is not a directory that can be reached: no file or page under it will be served";
        EXPECT_EQ(loaded.log.contains(warning), c.warned);
    }
}
