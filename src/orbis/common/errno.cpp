#include "orbis/common/errno.h"

#include "orbis/common/log.h"

namespace Libraries::Kernel {

thread_local s32 GuestErrno = 0;

namespace {
struct ErrnoPair {
    s32 host;
    s32 guest;
};
// Linux numbering on the left. EPERM, ENOENT, EINTR, ENOMEM, EACCES, EFAULT, EINVAL, ENOSPC and
// ERANGE agree on both systems.
constexpr ErrnoPair kErrnoTable[] = {
    {0, 0},   {1, 1},   {2, 2},   {4, 4},   {12, 12}, {13, 13}, {14, 14},
    {22, 22}, {28, 28}, {34, 34}, {11, 35}, {35, 11}, {110, 60},
};
} // namespace

s32 TranslateHostErrno(s32 host) {
    for (const ErrnoPair& p : kErrnoTable) {
        if (p.host == host) {
            return p.guest;
        }
    }
    LOG_WARNING(Kernel, "Unhandled errno {}", host);
    return host;
}

void SetPosixErrno(s32 host) { GuestErrno = TranslateHostErrno(host); }

} // namespace Libraries::Kernel
