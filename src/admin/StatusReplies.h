#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "admin/StatusSnapshot.h"

class RequestContext;
class StreamingServices;

// Who may read a status document.
enum class StatusAccess : int {
    Public = 0,
    Admin = 1,  // the administrator's credentials, 401 otherwise
};

// What a status document is: who may read it, how its text is made from a snapshot of the
// server, and its content type line.
struct StatusDocumentKind {
    StatusAccess access = StatusAccess::Public;
    std::string (*build)(const ServerStatus&) = nullptr;
    std::string_view contentTypeLine;
};

// Checks the access, snapshots the server (the listening server that took the request gives
// the start time), builds the text after the locks are released and replies 200.
void sendStatusDocument(const std::shared_ptr<RequestContext>& request,
                        StreamingServices& streaming, const StatusDocumentKind& kind);
