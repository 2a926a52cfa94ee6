#pragma once

#include <string>

#include <uriparser/Uri.h>

// A URL text with its parse; the accessors copy the components out unchanged
// (no percent-decoding, no case change). Test valid() before using them.
class URI {
  public:
    explicit URI(std::string text);
    ~URI();
    URI(const URI&) = delete;
    URI& operator=(const URI&) = delete;

    bool valid() const { return valid_; }
    const std::string& text() const { return text_; }
    std::string scheme() const;
    std::string userInfo() const;
    std::string host() const;
    std::string port() const;
    // No port (the scheme's own), or one a connection can be made to: a number from 1 to
    // 65535 (leading zeros allowed).
    bool hasUsablePort() const;
    std::string path() const;
    std::string query() const;
    // What an HTTP request for this URL names as its target: the path ("/" when it has none)
    // and, when there is one, "?" and the query.
    std::string requestTarget() const;
    // The absolute URL that `reference` names when read relative to this one ("/after",
    // "next", "//host/path", "?page=2"; an absolute one comes back as it is), dot segments
    // removed (RFC 3986 section 5.2). Empty when either does not parse or this one is not
    // absolute.
    std::string resolve(const URI& reference) const;

  private:
    std::string text_;
    UriUriA uri_{};
    bool valid_ = false;
};

// Percent-decodes a URL component ("+" stays as it is).
std::string uriUnescape(const std::string& text);
