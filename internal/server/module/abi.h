// The C interface between `nimbo serve` and the server module
// (nimbo-server.so). Plain C types only: the executable links neither the
// HTTP library nor the OpenSSL set-up it runs when loaded.
#pragma once

#include <stddef.h>

extern "C" {

// Receives text in pieces.
typedef void (*nimbo_srv_sink)(void* ctx, const char* data, size_t len);

// Bumped when a signature or the record below changes; the executable
// refuses other versions.
#define NIMBO_SRV_ABI 2
typedef int nimbo_srv_abi_fn();

// The command-line options, applied to the settings the module loads; ""
// (never NULL) and 0 when not given. `port` (serve's --port) replaces the
// settings' server.port.
struct nimbo_srv_flags {
  const char* provider;
  const char* model;
  const char* agent;
  int verbose;
  int port;
};

// Loads the settings, applies `flags` and serves until SIGINT, SIGTERM or SIGHUP,
// writing the listening line and the shutdown notice to `out`. Returns 0
// when serving ended without an error; otherwise writes the error's text
// once to `err` and returns 1.
typedef int nimbo_srv_serve_fn(const struct nimbo_srv_flags* flags, nimbo_srv_sink out,
                               nimbo_srv_sink err, void* ctx);
}
