#pragma once
// The pipes a child process shares with the parent that started it: an answer on standard output,
// and standard input kept open by the parent for as long as it wants the child to stay.
namespace Host {

// Writes one byte to standard output. False on failure.
bool WriteStandardOutputByte(char byte);
// Waits up to `timeout_ms` (-1: without limit) for a change on standard input; false once it is no
// pipe or the parent has closed the pipe's other end, true while it is still open.
bool StandardInputPipeOpen(int timeout_ms);

} // namespace Host
