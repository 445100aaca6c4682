#pragma once
// Watches the hero's quick-time events each frame and completes one whose progress has stood
// still, or reached its goal without the event ending, for 0.25 s of game time.
namespace Zeph::Patches {

// One frame, on the game's frame thread (called by the per-frame hook).
void QteWatch();
void ResetQteWatch();

} // namespace Zeph::Patches
