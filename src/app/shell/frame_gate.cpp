/*
 * Creates the process's gate on first use, bound to the process-wide frame capture.
 */
#include "app/shell/frame_gate.h"

namespace Zeph {

FrameGate& ProcessFrameGate() {
    static FrameGate gate{FrameCapture::ProcessCapture()};
    return gate;
}

} // namespace Zeph
