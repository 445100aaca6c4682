#pragma once

namespace Zeph {

// Hands the dialog libraries the overlay's message window, and save memory the blocking message.
void ConnectOverlayDialogs();

} // namespace Zeph
