#pragma once
// Fake game memory for the hooks: an executable guest area at a test base standing in for the
// game's image and data, with objects handed out behind the image, jumps from the game's routine
// addresses into test functions, and calls placed where a hook expects its caller.
#include <cstring>
#include <vector>

#include "game/patches/trampoline.h"
#include "orbis/common/types.h"
#include "support/guest_memory/guest_area.h"

namespace TestSupport {

inline constexpr u64 kFakeGameBase = 0x600000000ull;
inline constexpr u64 kFakeImageSize = 0x1b00000;
inline constexpr u64 kFakeObjectsSize = 0x400000;

class FakeGame {
public:
    FakeGame()
        : area_(kFakeGameBase, kFakeImageSize + kFakeObjectsSize, Core::VMAType::Flexible,
                Core::MemoryProt::CpuReadWrite | Core::MemoryProt::CpuExec) {
        std::memset(area_.ptr(), 0, area_.size());
        Zeph::Patches::GameBase = area_.addr();
    }
    ~FakeGame() { Zeph::Patches::GameBase = 0; }

    u64 base() const { return area_.addr(); }
    template <typename T>
    T& At(u64 rva) const {
        return *reinterpret_cast<T*>(area_.addr(rva));
    }
    // A zeroed game object of `size` bytes, 16-aligned.
    u64 Object(u64 size) {
        const u64 at = kFakeImageSize + next_;
        next_ += (size + 15) & ~u64{15};
        return area_.addr(at);
    }
    template <typename T>
    static void Put(u64 object, u64 offset, T value) {
        std::memcpy(reinterpret_cast<void*>(object + offset), &value, sizeof(T));
    }
    template <typename T>
    static T Get(u64 object, u64 offset) {
        T value;
        std::memcpy(&value, reinterpret_cast<const void*>(object + offset), sizeof(T));
        return value;
    }
    // The game's routine at rva becomes `function`.
    void Routine(u64 rva, const void* function) const {
        const std::vector<u8> jump = Zeph::Patches::AbsoluteJump(reinterpret_cast<u64>(function));
        std::memcpy(area_.ptr(rva), jump.data(), jump.size());
    }
    // Code that calls `hook` so that it returns to rva `return_rva` (and then to its caller): the
    // game's call site as a hook that tests its caller sees it. Arguments pass unchanged.
    template <typename F>
    F CallFrom(u64 return_rva, F hook) const {
        u8* at = area_.ptr(return_rva - 16);
        const u8 code[] = {0x48, 0x83, 0xEC, 0x08, // sub rsp, 8 (the hook's stack stays aligned)
                           0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, // mov rax, hook
                           0xFF, 0xD0,                          // call rax
                           0x48, 0x83, 0xC4, 0x08,              // add rsp, 8
                           0xC3};
        std::memcpy(at, code, sizeof(code));
        const u64 target = reinterpret_cast<u64>(hook);
        std::memcpy(at + 6, &target, 8);
        return reinterpret_cast<F>(at);
    }

private:
    GuestArea area_;
    u64 next_ = 0;
};

} // namespace TestSupport
