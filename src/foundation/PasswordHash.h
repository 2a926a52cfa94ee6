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

// Whether a password as written in the configuration is meant as a hash: it holds
// "pbkdf2_sha256$" anywhere. Such a value is never a plain password: a hash copied with the
// white space of its indented line, with the "Hash: " the prompt prints, or in quotes would
// otherwise be one, which only its own text opens.
bool holdsPasswordHash(std::string_view written);

// The configured password a value written in the configuration stands for: one that holds a
// hash without the white space around it (a hash holds none), any other exactly as written.
std::string configuredPassword(std::string_view written);

// The most iterations a configured hash may ask for: more would hold a verifier thread for
// minutes per attempt.
constexpr unsigned long kMostPasswordHashIterations = 10000000;

// Why a value written in the configuration that holds a hash (holdsPasswordHash) can never
// match any password: empty when configuredPassword(written) is a well formed hash of a
// password that is not empty, which is when verifyPassword checks a given password against it.
// Well formed is the form hashPassword prints: four fields separated by "$", the scheme, an
// iteration count from 1 to kMostPasswordHashIterations in decimal without leading zeros, a
// salt of letters, digits, "+" and "/", and the base64 text of the 32-byte key, with nothing
// but white space before or after. Telling the hash of the empty text costs one key
// derivation: this runs where the configuration is read, never on a network thread.
std::string passwordHashFault(std::string_view written);

// Constant-time equality of two byte strings (the length is not hidden).
bool constantTimeEquals(std::string_view a, std::string_view b);
