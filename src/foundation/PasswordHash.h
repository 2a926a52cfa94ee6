#pragma once

#include <string>
#include <string_view>

// "pbkdf2_sha256$390000$<22-character salt>$<base64 of the 32-byte key>".
std::string hashPassword(const std::string& password);
std::string hashPasswordWithSalt(const std::string& password, const std::string& salt,
                                 unsigned iterations);

// Checks a password sent by a client against a configured one. The configured value may be
// plain text or the text that hashPassword prints. An empty password, configured or given,
// never matches (a hash of the empty text included); comparisons take the same time whatever
// the inputs share.
bool verifyPassword(const std::string& configured, const std::string& given);

// A configured password written as the text hashPassword prints: verifying one costs the
// whole key derivation (hundreds of milliseconds), so it never runs on a network thread.
bool isPasswordHash(std::string_view configured);

// Constant-time equality of two byte strings (the length is not hidden).
bool constantTimeEquals(std::string_view a, std::string_view b);
