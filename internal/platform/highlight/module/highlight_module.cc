// Stub; filled in below.
#include "internal/platform/highlight/module/abi.h"
extern "C" {
__attribute__((visibility("default"))) int nimbo_hl_abi(void) { return NIMBO_HL_ABI; }
__attribute__((visibility("default"))) int nimbo_hl_highlight(const char*, size_t, const char*, const char*, nimbo_hl_sink, void*) { return 1; }
__attribute__((visibility("default"))) void nimbo_hl_detect(const char*, const char*, size_t, nimbo_hl_sink, void*) {}
}
