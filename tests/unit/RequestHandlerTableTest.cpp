/*
 * Tests for RequestHandlerTable. They cover how a plain request is offered to the plain routes in
 * turn, depending on its path. They check that each request class takes a single handler and that
 * duplicate or disallowed registrations throw std::logic_error. They also cover the playlist info
 * that comes from a settable provider, the list of allowed methods derived per path from the
 * registered handlers, and which method names count as known. The plain-route cases build a fresh
 * table of recording handlers and compare the order in which those handlers were called.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "FakeRequest.h"
#include "frontend/FrontendHandlers.h"
#include "frontend/RequestHandlerTable.h"

namespace {

// A table whose plain routes record their name; the mount route declines, re-targeting the
// path first when `retarget` is set, as a fallback mount does.
struct RouteRecorder {
    std::vector<std::string> calls;
    std::string retarget;

    RequestHandler route(const std::string& name, bool takes) {
        // The handler captures the recorder by pointer, so the recorder must outlive every
        // dispatch through the table; routesFor keeps both in one scope. Returning false is a
        // decline, after which the table offers the request to a later route.
        return [this, name, takes](const std::shared_ptr<RequestContext>& request) {
            calls.push_back(name);
            if (name == "mount" && !retarget.empty()) {
                request->setPath(retarget);
            }
            return takes;
        };
    }
};

// Returns the names of the handlers the table called, in call order, for one plain request to
// path; a non-empty retarget is the path the mount handler leaves on the request.
std::vector<std::string> routesFor(const std::string& path, bool withHealth,
                                   const std::string& retarget = {}) {
    RouteRecorder recorder;
    recorder.retarget = retarget;
    RequestHandlerTable table;
    if (withHealth) {
        table.add(PlainRoute::Health, recorder.route("health", true));
    }
    table.add(PlainRoute::Favicon, recorder.route("favicon", true));
    table.add(PlainRoute::Mount, recorder.route("mount", false));
    table.add(PlainRoute::HLSPlaylist, recorder.route("hls", true));
    table.add(PlainRoute::StaticFile, recorder.route("static", true));
    // The segment route takes what lies under /hls/ here (a relayed mount's segments).
    table.add(PlainRoute::HLSSegment, recorder.route("segment", path.starts_with("/hls/")));
    table.dispatch(HTTPRequestType::Plain, std::make_shared<FakeRequest>(path));
    return recorder.calls;
}

}  // namespace

TEST(RequestHandlerTable, PlainRoutesFollowThePath) {
    using Calls = std::vector<std::string>;
    EXPECT_EQ(routesFor("/health", true), Calls{"health"});
    // Without a health page the path still never reaches a mount: the reader answers 404.
    EXPECT_EQ(routesFor("/health", false), Calls{});
    EXPECT_EQ(routesFor("/favicon.ico", true), Calls{"favicon"});
    // Both the mount and the segment route decline /live, so the request reaches the static-file
    // route third; no route after a taking one is called.
    EXPECT_EQ(routesFor("/live", true), (Calls{"mount", "segment", "static"}));
    // Under /hls/ the segment route takes the request, so the static route is never tried.
    EXPECT_EQ(routesFor("/hls/relay/segment_1_2.aac", true), (Calls{"mount", "segment"}));
    EXPECT_EQ(routesFor("/live/hls.m3u8", true), (Calls{"mount", "hls"}));
    // The route after the mount's is chosen by the path the mount's handler left.
    EXPECT_EQ(routesFor("/live", true, "/other/hls.m3u8"), (Calls{"mount", "hls"}));
}

TEST(RequestHandlerTable, ClassesTakeOneHandlerAndUnregisteredOnesDecline) {
    RequestHandlerTable table;
    auto request = std::make_shared<FakeRequest>("/live/listen.m3u");
    // With nothing registered, dispatch returns false both for a class and for Plain.
    EXPECT_FALSE(table.dispatch(HTTPRequestType::MetadataHistory, request));
    EXPECT_FALSE(table.dispatch(HTTPRequestType::Plain, request));
    table.add(HTTPRequestType::MetadataHistory, [](const auto&) { return true; });
    EXPECT_TRUE(table.dispatch(HTTPRequestType::MetadataHistory, request));
    // A second handler for one class throws, and so does registering Plain or Unhandled as a
    // class; a second handler for one plain route throws too.
    EXPECT_THROW(table.add(HTTPRequestType::MetadataHistory, [](const auto&) { return true; }),
                 std::logic_error);
    EXPECT_THROW(table.add(HTTPRequestType::Plain, [](const auto&) { return true; }),
                 std::logic_error);
    EXPECT_THROW(table.add(HTTPRequestType::Unhandled, [](const auto&) { return true; }),
                 std::logic_error);
    table.add(PlainRoute::Mount, [](const auto&) { return true; });
    EXPECT_THROW(table.add(PlainRoute::Mount, [](const auto&) { return true; }), std::logic_error);
}

TEST(RequestHandlerTable, PlaylistInformationComesFromItsProvider) {
    RequestHandlerTable table;
    // Before a provider is set, playlistInfo yields a default info: an empty name and zero
    // listeners.
    EXPECT_EQ(table.playlistInfo("/live").name, "");
    EXPECT_EQ(table.playlistInfo("/live").listeners, 0u);
    table.setPlaylistInfoProvider([](const std::string& mount) {
        PlaylistStreamInfo info;
        info.name = "Stream of " + mount;
        info.listeners = 2;
        return info;
    });
    EXPECT_EQ(table.playlistInfo("/live").name, "Stream of /live");
    EXPECT_EQ(table.playlistInfo("/live").listeners, 2u);
}

TEST(RequestHandlerTable, FaviconIsAnsweredNotFoundWithKeepAlive) {
    RequestHandlerTable table;
    registerFrontendHandlers(table);
    auto request = std::make_shared<FakeRequest>("/favicon.ico");
    // dispatch returns true because the favicon handler took the request; it sets exactly one 404
    // status, checks keep-alive once and finishes once.
    EXPECT_TRUE(table.dispatch(HTTPRequestType::Plain, request));
    EXPECT_EQ(request->statuses, std::vector<int>{404});
    EXPECT_EQ(request->keepAliveChecks, 1);
    EXPECT_EQ(request->finished, 1);
}

// A method that no class takes for a path is refused with the methods that path takes: those
// whose class for it has a handler.
TEST(RequestHandlerTable, AllowedMethodsAreThoseWhoseClassHasAHandler) {
    const auto takes = [](const auto&) { return true; };
    RequestHandlerTable everything;
    everything.add(PlainRoute::StaticFile, takes);
    for (HTTPRequestType type : {HTTPRequestType::Source, HTTPRequestType::Options,
                                 HTTPRequestType::Manage, HTTPRequestType::MetadataEvents}) {
        everything.add(type, takes);
    }
    RequestHandlerTable pagesOnly;
    pagesOnly.add(PlainRoute::StaticFile, takes);
    RequestHandlerTable empty;
    // For /live on everything, StaticFile gives GET and HEAD, Options gives OPTIONS, and Source
    // gives SOURCE and PUT. POST appears only for a path ending in /manage below a mount, so
    // /live/manage/ and /manage lack it. /live/metadata-history has no GET handler, so GET and
    // HEAD drop out rather than falling back to the static route.
    const std::tuple<const RequestHandlerTable*, const char*, const char*> cases[] = {
        {&everything, "/live", "GET, HEAD, OPTIONS, SOURCE, PUT"},
        {&everything, "/live/manage", "GET, HEAD, OPTIONS, POST, SOURCE, PUT"},
        {&everything, "/a/b/manage", "GET, HEAD, OPTIONS, POST, SOURCE, PUT"},
        {&everything, "/live/manage/", "GET, HEAD, OPTIONS, SOURCE, PUT"},
        {&everything, "/manage", "GET, HEAD, OPTIONS, SOURCE, PUT"},
        // GET of a mount's events has a handler; of its history none.
        {&everything, "/live/metadata", "GET, HEAD, OPTIONS, SOURCE, PUT"},
        {&everything, "/live/metadata-history", "OPTIONS, SOURCE, PUT"},
        {&pagesOnly, "/live", "GET, HEAD"},
        {&empty, "/live", ""},
    };
    for (const auto& [table, path, allowed] : cases) {
        EXPECT_EQ(table->allowedMethods(path), allowed) << path;
    }
    // handles(Plain) is true once any plain route is registered; Unhandled is never handled.
    EXPECT_TRUE(everything.handles(HTTPRequestType::Plain));
    EXPECT_FALSE(empty.handles(HTTPRequestType::Plain));
    EXPECT_FALSE(everything.handles(HTTPRequestType::Unhandled));
}

TEST(RequestHandlerTable, KnownMethodsAreHTTPsAndSource) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS",
                               "TRACE", "PATCH", "SOURCE"}) {
        EXPECT_TRUE(isKnownMethod(method)) << method;
    }
    // Matching is exact and case-sensitive, so lower or mixed case, a trailing space, the empty
    // string and names outside the accepted set are all refused.
    for (const char* method : {"get", "Delete", "BREW", "PROPFIND", "", "GET "}) {
        EXPECT_FALSE(isKnownMethod(method)) << method;
    }
}
