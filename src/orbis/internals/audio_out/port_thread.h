#pragma once
// The output thread of a port: once per period it hands the buffer the game left to the backend
// and wakes the game thread waiting to write the next one.
#include <memory>
#include <stop_token>

namespace Libraries::AudioOut {

struct PortOut;

void PortOutputLoop(std::stop_token stop, std::shared_ptr<PortOut> port);

} // namespace Libraries::AudioOut
