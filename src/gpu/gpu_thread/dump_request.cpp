/*
 * The flag holds no count: presses made before a take collapse into one.
 */
#include "gpu/gpu_thread/dump_request.h"

#include <atomic>

namespace Zeph::FrameDump {

namespace {
std::atomic<bool> g_request{false};
} // namespace

void Request() { g_request.store(true); }

bool TakeRequest() { return g_request.exchange(false); }

} // namespace Zeph::FrameDump
