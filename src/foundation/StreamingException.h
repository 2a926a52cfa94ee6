/*
 * Exception types that add no state of their own: each takes its message through inherited
 * constructors, so a caller can catch the base for every case or one subclass for one kind.
 */
#pragma once

#include <stdexcept>
#include <string>

// Lookup and validation failures that request handlers turn into HTTP error replies.
class StreamingException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Differs from its siblings only in type, which is what lets a catch clause tell these failures
// apart.
class MountNotFoundException : public StreamingException {
  public:
    using StreamingException::StreamingException;
};

class MountNotConfiguredException : public StreamingException {
  public:
    using StreamingException::StreamingException;
};

class AuthenticationError : public StreamingException {
  public:
    using StreamingException::StreamingException;
};

class InvalidMetadataUpdateError : public StreamingException {
  public:
    using StreamingException::StreamingException;
};
