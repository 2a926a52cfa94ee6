#include "client/RedirectLocation.h"

#include <uriparser/Uri.h>

namespace {

// A parsed text; the parse refers into `text`, which therefore outlives it.
class ParsedURI {
  public:
    explicit ParsedURI(const std::string& text) {
        const char* errorPos = nullptr;
        ok_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) ==
              URI_SUCCESS;
    }
    ~ParsedURI() { uriFreeUriMembersA(&uri_); }
    ParsedURI(const ParsedURI&) = delete;
    ParsedURI& operator=(const ParsedURI&) = delete;

    bool ok() const { return ok_; }
    UriUriA* get() { return &uri_; }

  private:
    UriUriA uri_{};
    bool ok_ = false;
};

}  // namespace

std::string resolveRedirectLocation(const std::string& requestURL, const std::string& location) {
    // An empty reference would name the request itself: a redirect to where we are.
    if (location.empty()) {
        return {};
    }
    ParsedURI base(requestURL);
    ParsedURI reference(location);
    if (!base.ok() || !reference.ok()) {
        return {};
    }
    UriUriA resolved{};
    if (uriAddBaseUriExA(&resolved, reference.get(), base.get(), URI_RESOLVE_STRICTLY) !=
        URI_SUCCESS) {
        uriFreeUriMembersA(&resolved);
        return {};
    }
    std::string out;
    int required = 0;
    if (uriToStringCharsRequiredA(&resolved, &required) == URI_SUCCESS) {
        out.resize(static_cast<std::size_t>(required) + 1);
        int written = 0;
        if (uriToStringA(out.data(), &resolved, required + 1, &written) == URI_SUCCESS &&
            written > 0) {
            // `written` counts the terminating NUL.
            out.resize(static_cast<std::size_t>(written) - 1);
        } else {
            out.clear();
        }
    }
    uriFreeUriMembersA(&resolved);
    return out;
}
