#pragma once

class RequestHandlerTable;

// Registers the front end's own replies: OPTIONS, "/favicon.ico" (404) and the playlists of a
// mount (listen.m3u, listen.pls, listen.xspf, showing what the table's playlist information
// provider gives).
void registerFrontendHandlers(RequestHandlerTable& table);
