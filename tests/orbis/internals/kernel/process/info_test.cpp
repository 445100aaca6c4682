// The fixed answers of the kernel's information and miscellaneous calls, through the dispatch
// entries the game's imports resolve to.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "orbis/common/errno.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/handle_table.h"
#include "process_fixture.h"
#include "support/log_capture.h"

namespace {

using Libraries::Kernel::GuestErrno;

// Kernel codes here are 0x80020000 plus an errno: 14 (0x0E) gives kEfault and 22 (0x16) gives
// kEinval. The cast makes them the negative 32-bit values the calls return.
constexpr s32 kEfault = static_cast<s32>(0x8002000E);
constexpr s32 kEinval = static_cast<s32>(0x80020016);

TEST_F(ProcessCalls, ErrorCodesAndVersions) {
    auto* error = Entry<s32(s32)>("sceKernelError");
    EXPECT_EQ(error(0), 0);
    EXPECT_EQ(error(22), kEinval);
    EXPECT_EQ(error(3), static_cast<s32>(0x80020003));

    // The size field is the caller's; text and number follow it.
    std::array<u8, 40> record{};
    // The fill makes untouched bytes recognisable: the first eight must still read 0xAA after the
    // call.
    record.fill(0xAA);
    ASSERT_EQ(Entry<s32(void*)>("sceKernelGetSystemSwVersion")(record.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 8)), "14.008.001");
    u32 number = 0;
    // The number takes the last four of the 40 bytes, 36 to 39. It is copied out because a byte
    // array promises no alignment for a u32.
    std::memcpy(&number, record.data() + 36, 4);
    EXPECT_EQ(number, 0x14008001u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(record[i], 0xAA) << i;
    }
    // A null record is a fault, not a success that wrote nothing.
    EXPECT_EQ(Entry<s32(void*)>("sceKernelGetSystemSwVersion")(nullptr), kEfault);

    u32 allowed = 0;
    EXPECT_EQ(Entry<s32(u32*)>("sceKernelGetAllowedSdkVersionOnSystem")(&allowed), 0);
    EXPECT_EQ(allowed, 0x14008FFFu);
    // A null pointer is an invalid argument here, while the version record above reports a fault.
    EXPECT_EQ(Entry<s32(u32*)>("sceKernelGetAllowedSdkVersionOnSystem")(nullptr), kEinval);
}

TEST_F(ProcessCalls, ProcessIdentity) {
    auto* authinfo = Entry<s32(s32, void*)>("get_authinfo");
    // Both 0 and 47825 name the calling process; pid 5 below stands for a foreign one.
    for (const s32 pid : {0, 47825}) {
        std::array<u8, 136> record{};
        // With every byte preset to 0x55, the loop below proves that the call clears the whole
        // record around the word at offset 8, and not just that it writes that word.
        record.fill(0x55);
        EXPECT_EQ(authinfo(pid, record.data()), 0) << pid;
        u64 caps = 0;
        std::memcpy(&caps, record.data() + 8, 8);
        EXPECT_EQ(caps, u64{1} << 61);
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (i < 8 || i >= 16) {
                EXPECT_EQ(record[i], 0) << i;
            }
        }
    }
    std::array<u8, 136> record{};
    // Cleared first so that the 3 can only come from the next call. This entry reports failure as
    // -1 plus errno, unlike the sceKernel calls, which return the code itself.
    GuestErrno = 0;
    EXPECT_EQ(authinfo(5, record.data()), -1);
    EXPECT_EQ(GuestErrno, 3);
    EXPECT_EQ(authinfo(0, nullptr), -1);
    EXPECT_EQ(GuestErrno, 1);

    auto* app_info = Entry<s32(s32, void*)>("sceKernelGetAppInfo");
    std::array<u8, 72> app{};
    app.fill(0x77);
    EXPECT_EQ(app_info(1, app.data()), static_cast<s32>(0x80020001));
    // A refused pid must leave the caller's record as it was.
    EXPECT_EQ(app[0], 0x77);
    ASSERT_EQ(app_info(47825, app.data()), 0);
    // Both strings are given a length of ten so that the terminator after the nine characters is
    // compared too; without it the literal would end at its zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(app.data() + 16), 10), std::string("CUSA09002\0", 10));
    u32 one = 0;
    std::memcpy(&one, app.data() + 44, 4);
    EXPECT_EQ(one, 1u);
    // These offsets border the checked fields: 15 and 26 enclose the text at 16 to 25, 43 and 48
    // enclose the word at 44 to 47, and 0 and 71 are the ends of the record.
    for (const std::size_t i : {0u, 15u, 26u, 43u, 48u, 71u}) {
        EXPECT_EQ(app[i], 0) << i;
    }
    // A null record only asks whether the pid is the process's own.
    EXPECT_EQ(app_info(47825, nullptr), 0);
    EXPECT_EQ(app_info(1, nullptr), static_cast<s32>(0x80020001));

    auto* type = Entry<s32(s32)>("sceKernelGetProcessType");
    const struct {
        s32 pid;
        s32 result;
    } types[] = {{-1, 0}, {0, 0}, {47825, 0}, {5, static_cast<s32>(0x80020003)}};
    for (const auto& c : types) {
        EXPECT_EQ(type(c.pid), c.result) << c.pid;
    }
    EXPECT_EQ(Entry<s32()>("getuid")(), 1);
    EXPECT_EQ(Entry<s32()>("sceKernelIsInSandbox")(), 1);
}

TEST_F(ProcessCalls, TitleWorkaroundBits) {
    // Flags start at offset 8; bit 57 is bit 57 of that word.
    u64 record[2] = {~u64{0}, u64{1} << 57};
    // The first word is all ones and the second has just bit 57. The 0 expected for bit 56
    // therefore shows that the call reads the second word, since the first would give 1.
    auto* enabled = Entry<s32(const void*, s32, s32*)>("sceKernelTitleWorkaroundIsEnabled");
    s32 result = -1;
    EXPECT_EQ(enabled(record, 57, &result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(enabled(record, 56, &result), 0);
    EXPECT_EQ(result, 0);
    // A bit past the record's end, or before its start, is refused.
    result = 7;
    EXPECT_EQ(enabled(record, 58, &result), kEinval);
    EXPECT_EQ(enabled(record, -1, &result), kEinval);
    // Neither refusal may write the result, so the 7 set before them survives.
    EXPECT_EQ(result, 7);
    EXPECT_EQ(enabled(nullptr, 1, &result), kEfault);
    EXPECT_EQ(enabled(record, 1, nullptr), kEfault);
}

TEST_F(ProcessCalls, Sysconf) {
    auto* sysconf = Entry<s64(s32)>("sysconf");
    // Comparing the pointers shows that both libraries resolve to one entry, so the table below
    // need run only once.
    EXPECT_EQ(Entry<s64(s32)>("sysconf", "libScePosix"), sysconf);
    // A value of 0 is ambiguous by itself: selector 25 is a known one that answers 0 quietly,
    // while 41 is unknown and answers 0 with a log line. The last column tells them apart.
    const struct {
        s32 selector;
        s64 value;
        bool logged;
    } cases[] = {
        {0, 0x20000, false}, {1, 0x588BC000, false}, {5, -1, false},        {15, 200809, false},
        {25, 0, false},      {29, 200809, false},    {41, 0, true},         {47, 16384, false},
        {82, 0, true},       {85, 0x48000, false},   {86, 0x1A078630B2DD7, false}, {95, -1, false},
        {96, 0, true},       {-1, 0, true},
    };
    for (const auto& c : cases) {
        // The capture lives for one round, so a message from an earlier selector can't satisfy a
        // later check.
        TestSupport::LogCapture log(Common::Log::Level::Error);
        EXPECT_EQ(sysconf(c.selector), c.value) << c.selector;
        EXPECT_EQ(log.Contains("unhandled " + std::to_string(c.selector)), c.logged) << c.selector;
    }
    // This value needs more than 32 bits, so a result narrowed to s32 on the way would fail here.
    EXPECT_GT(static_cast<u64>(sysconf(86)), u64{1} << 32);
    EXPECT_EQ(Entry<s32()>("getpagesize")(), 16384);
    EXPECT_EQ(Entry<s32()>("getpagesize", "libScePosix")(), 16384);
}

TEST_F(ProcessCalls, SandboxWordUuidAndErrno) {
    auto* word = Entry<const char*()>("sceKernelGetFsSandboxRandomWord");
    EXPECT_STREQ(word(), "sys");
    EXPECT_EQ(Entry<const char*()>("sceKernelGetFsSandboxRandomWord", "libkernel_psmkit"), word);

    auto* uuid = Entry<s32(u8*)>("sceKernelUuidCreate");
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        u8 bytes[16] = {};
        ASSERT_EQ(uuid(bytes), 0);
        // The version is the high half of byte 6, so 0x4A passes. The variant is the top two bits
        // of byte 8, binary 10, so that byte lies between 0x80 and 0xBF.
        EXPECT_EQ(bytes[6] >> 4, 4); // random-number version
        EXPECT_EQ(bytes[8] >> 6, 2); // standard variant
        // The length is explicit because a random byte may be zero, which would otherwise cut the
        // string short.
        seen.insert(std::string(reinterpret_cast<char*>(bytes), 16));
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(uuid(nullptr), kEinval);

    GuestErrno = 35;
    // The entry returns a pointer, and what it points at must show the value just stored in
    // GuestErrno.
    EXPECT_EQ(*Entry<s32*()>("__error")(), 35);
    EXPECT_EQ(Entry<s32()>("sceKernelGetGPI")(), 0);
    EXPECT_EQ(Entry<s32(u32)>("sceKernelSetGPO")(3), 0);
}

TEST_F(ProcessCalls, CoredumpHandlerRegistration) {
    auto* reg = Entry<s32(u64, u64, void*)>("sceCoredumpRegisterCoredumpHandler", "libSceCoredump");
    auto* unreg = Entry<s32()>("sceCoredumpUnregisterCoredumpHandler", "libSceCoredump");
    ASSERT_TRUE(reg && unreg);
    // The steps depend on each other: nothing is registered yet, so removal fails, and the two
    // refused registrations that follow must not leave a handler behind, or the first good one
    // would fail.
    EXPECT_EQ(unreg(), static_cast<s32>(0x81180001));
    EXPECT_EQ(reg(0x1000, 0x20000000, nullptr), static_cast<s32>(0x81180000));
    EXPECT_EQ(reg(0, 0x4000, nullptr), static_cast<s32>(0x81180000));
    // 0x1FFFFFFF is the largest size accepted, one below the 0x20000000 refused above.
    EXPECT_EQ(reg(0x1000, 0x1FFFFFFF, nullptr), 0);
    // A second handler is refused while one is held, and the same arguments succeed after removal.
    // The last removal leaves no handler for later tests.
    EXPECT_EQ(reg(0x2000, 0x4000, nullptr), static_cast<s32>(0x81180002));
    EXPECT_EQ(unreg(), 0);
    EXPECT_EQ(reg(0x2000, 0x4000, nullptr), 0);
    EXPECT_EQ(unreg(), 0);
}

// Answers the first further argument after the command, or the kernel code it is given.
class ArgumentDevice final : public Core::Devices::StubDevice {
public:
    ArgumentDevice() : StubDevice(0) {}
    // The command is used as a count: 4 steps through four arguments and returns the fourth, and 0
    // would read none and return 0.
    s32 ioctl(u64 cmd, Core::Devices::VaCtx* args) override {
        u64 value = 0;
        for (u64 i = 0; i < cmd; ++i) {
            value = Core::Devices::NextVaArg(*args);
        }
        return static_cast<s32>(value);
    }
};

TEST_F(ProcessCalls, IoctlReachesTheDeviceWithTheFurtherArguments) {
    // The handle table is global, so the test starts with a new one and replaces it again at the
    // end, which keeps its device out of later tests.
    Core::FileSys::CreateHandleTableForTest();
    auto& table = Core::FileSys::GetHandleTable();
    const s32 regular = table.CreateHandle();
    table.GetFile(regular)->is_opened = true;
    const s32 device = table.CreateStdHandle("/dev/zephtest", std::make_unique<ArgumentDevice>());
    // Creating and then deleting gives a number that was once valid, a different case from the
    // negative descriptor below. Both answer errno 9, while an open file without a device answers
    // 25.
    const s32 closed = table.CreateHandle();
    table.DeleteHandle(closed);

    using Ioctl = s32(s32, u64, ...);
    auto* ioctl = Entry<Ioctl>("ioctl");
    EXPECT_EQ(Entry<Ioctl>("_ioctl"), ioctl);
    GuestErrno = 0;
    // The ull suffix matters: the device reads each further argument as 64 bits, and a plain int
    // passed through the ellipsis need not fill them.
    EXPECT_EQ(ioctl(regular, 1, 0ull), -1);
    EXPECT_EQ(GuestErrno, 25);
    EXPECT_EQ(ioctl(closed, 1, 0ull), -1);
    EXPECT_EQ(GuestErrno, 9);
    EXPECT_EQ(ioctl(-4, 1, 0ull), -1);
    EXPECT_EQ(GuestErrno, 9);
    // The command picks the n-th further argument: register slots, then the caller's stack.
    EXPECT_EQ(ioctl(device, 1, 11ull), 11);
    EXPECT_EQ(ioctl(device, 4, 1ull, 2ull, 3ull, 44ull), 44);
    // Descriptor and command use two of the six integer registers, leaving four for further
    // arguments. Command 4 reads the last of those, and 6 and 7 read the second and third stack
    // words.
    EXPECT_EQ(ioctl(device, 6, 1ull, 2ull, 3ull, 4ull, 5ull, 66ull), 66);
    EXPECT_EQ(ioctl(device, 7, 1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 77ull), 77);
    // A kernel code from the device becomes -1 with its errno.
    EXPECT_EQ(ioctl(device, 1, 0x80020016ull), -1);
    EXPECT_EQ(GuestErrno, 22);
    Core::FileSys::CreateHandleTableForTest();
}

} // namespace

namespace {

// A game that ends itself ends the process with its own status, through the start-up's hook.
void ExitHook(s32 status) {
    // The text and the changed status both mark this path: 3 becomes 4, which the exit without a
    // hook would not give.
    std::fputs("exit hook\n", stderr);
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, and the flush before it makes sure that the text
    // is out.
    std::_Exit(status + 1);
}

TEST_F(ProcessCalls, GuestExitEndsTheProcessWithItsStatus) {
    auto* guest_exit = Entry<void(s32)>("_exit");
    // EXPECT_EXIT runs the call in a child process, so the test program itself lives on.
    EXPECT_EXIT(guest_exit(7), ::testing::ExitedWithCode(7), "");
    Libraries::Kernel::SetProcessExitHook(&ExitHook);
    EXPECT_EXIT(guest_exit(3), ::testing::ExitedWithCode(4), "exit hook");
    // The hook is global and has to be cleared, or a later guest exit would still go through it.
    Libraries::Kernel::SetProcessExitHook(nullptr);
}

} // namespace
