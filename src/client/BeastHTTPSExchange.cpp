#include "client/BeastHTTPSClient.h"

// The request's write and the reply's read over TLS, apart from the rest of the TLS client:
// Beast's HTTP operations over a TLS stream are most of what the client costs the compiler, and
// in a file of their own they build beside the rest.
void BeastHTTPSClient::exchangeOverTLS() {
    exchange(tlsStream_, "read");
}
