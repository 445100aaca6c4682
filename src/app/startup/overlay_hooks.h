#pragma once

namespace Zeph {

// The overlay's button labels and key caps in the UI language; set before any prompt can show.
void ConnectUiTranslators();

// Hands the dialog libraries the overlay's message window, and save memory the blocking message.
void ConnectOverlayDialogs();

} // namespace Zeph
