#pragma once
// The frame-dump key's request: set by the key, taken by the next rendered submission, so that one
// press reaches exactly one render.
namespace Zeph::FrameDump {

void Request();
bool TakeRequest();

} // namespace Zeph::FrameDump
