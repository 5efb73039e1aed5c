// The server as a module: `nimbo serve` opens it, so no other command pays
// for loading the HTTP library.
#include <exception>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>

#include "internal/config/config.h"
#include "internal/config/overrides.h"
#include "internal/engine/context.h"
#include "internal/server/module/abi.h"
#include "internal/server/server.h"

#define NIMBO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Hands every write straight to the executable's sink, so the listening
// line is out before the server blocks.
class SinkBuf : public std::streambuf {
 public:
  SinkBuf(nimbo_srv_sink sink, void* ctx) : sink_(sink), ctx_(ctx) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n > 0) sink_(ctx_, s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    sink_(ctx_, &ch, 1);
    return c;
  }

 private:
  nimbo_srv_sink sink_;
  void* ctx_;
};

int fail(nimbo_srv_sink err, void* ctx, const std::string& text) {
  err(ctx, text.data(), text.size());
  return 1;
}

}  // namespace

NIMBO_EXPORT int nimbo_srv_abi() { return NIMBO_SRV_ABI; }

NIMBO_EXPORT int nimbo_srv_serve(const nimbo_srv_flags* flags, nimbo_srv_sink out,
                                 nimbo_srv_sink err, void* ctx) {
  using namespace nimbo;
  // No exception may cross the C boundary.
  try {
    Result<config::Config> loaded = config::Load();
    if (!loaded) return fail(err, ctx, loaded.error().What());
    config::Config cfg = std::move(*loaded);
    engine::AddContextWarnings(cfg, config::GetProjectDir());
    // What the settings refused goes out now; the error sink is read only
    // when the server fails.
    for (const std::string& w : cfg.warnings) std::cerr << "Warning: " << w << '\n';
    std::cerr.flush();
    config::ApplyOverrides({.provider = flags->provider,
                            .model = flags->model,
                            .agent = flags->agent,
                            .verbose = flags->verbose != 0},
                           cfg);
    if (flags->port != 0) cfg.server.port = flags->port;
    SinkBuf buf(out, ctx);
    std::ostream os(&buf);
    Status st = server::Serve(std::move(cfg), os);
    if (!st) return fail(err, ctx, st.error().What());
    return 0;
  } catch (const std::exception& e) {
    return fail(err, ctx, e.what());
  } catch (...) {
    return fail(err, ctx, "the server failed");
  }
}
