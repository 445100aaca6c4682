#pragma once
// The save-data library's bodies for the registration table (libSceSaveData).
#include <span>

namespace Core {
struct HleBody;
}

namespace Libraries::SaveData {
std::span<const Core::HleBody> HleBodies();
}
