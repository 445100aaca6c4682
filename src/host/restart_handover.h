#pragma once
// The replacement's side of a restart hand-over. The copy that restarts passes three inherited
// descriptors: one that becomes readable when it has ended (a pidfd), one that becomes readable
// when it calls the hand-over off, and one this copy writes to once it is ready.
namespace Host {

enum class HandoverOutcome { Cancelled, PreviousEnded, Failed };

// Writes the 8-byte value 1 (an eventfd or a pipe). False with errno on failure.
bool SignalHandoverReady(int ready_fd);
// Waits without limit until the cancel or the process descriptor is readable; cancel wins when
// both are.
HandoverOutcome WaitForCancelOrExit(int cancel_fd, int process_fd);
void CloseDescriptor(int fd);

} // namespace Host
