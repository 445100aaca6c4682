#pragma once
// Both sides of a restart hand-over. The copy that restarts passes three inherited descriptors:
// one that becomes readable when it has ended (a pidfd), one that becomes readable when it calls
// the hand-over off, and one the replacement writes to once it is ready. Also the starting of
// child processes with chosen descriptors or with piped standard streams.
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Host {

// The restarting copy's descriptors, all close-on-exec until they are handed to the replacement.
struct HandoverDescriptors {
    int process = -1; // pidfd of this process
    int cancel = -1;  // eventfd, set to call the hand-over off
    int ready = -1;   // eventfd, set by the replacement
};
// False with errno; the descriptors made so far are closed.
bool MakeHandoverDescriptors(HandoverDescriptors& out);
void CloseHandoverDescriptors(HandoverDescriptors& fds);
// Writes the 8-byte value 1 to the cancel descriptor.
bool CancelHandover(int cancel_fd);

enum class ReadyOutcome { Ready, ChildEnded, TimedOut, Failed };
// Waits up to `timeout_ms` for the ready descriptor or the end of the child `child_fd` (a pidfd).
ReadyOutcome WaitForReady(int ready_fd, int child_fd, int timeout_ms);

// Waits up to `timeout_ms` for the child to end and collects it, so that a replacement that was
// called off leaves no zombie behind; closes `child_fd`.
void ReapChild(int child_fd, pid_t pid, int timeout_ms);

// Starts `program` with `args` (the program's name first) in this process's environment and
// folder. The child keeps its standard streams and, as descriptors 3, 4, ..., `inherited` in
// order; nothing else. Returns a pidfd of the child (close-on-exec), or -1 with errno.
int SpawnProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 std::span<const int> inherited = {}, pid_t* pid = nullptr);

// A child whose standard input and output are pipes to this process. All three descriptors are
// close-on-exec here, so no other child inherits them.
struct PipedChild {
    int input = -1;   // write end of the child's standard input
    int output = -1;  // read end of the child's standard output
    int process = -1; // pidfd
    pid_t pid = -1;
};
// Starts `program` like SpawnProcess, with no inherited descriptors beyond standard error and its
// standard input and output on two new pipes. False with errno; nothing is left open then.
bool SpawnWithPipes(const std::filesystem::path& program, const std::vector<std::string>& args, PipedChild& out);

enum class HandoverOutcome { Cancelled, PreviousEnded, Failed };

// Writes the 8-byte value 1 (an eventfd or a pipe). False with errno on failure.
bool SignalHandoverReady(int ready_fd);
// Waits without limit until the cancel or the process descriptor is readable; cancel wins when
// both are.
HandoverOutcome WaitForCancelOrExit(int cancel_fd, int process_fd);
void CloseDescriptor(int fd);

} // namespace Host
