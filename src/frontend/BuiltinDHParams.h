#pragma once

// PEM text of the Diffie-Hellman group used when no dhparams file is configured.
extern const char* const kBuiltinDHParamsPEM;
