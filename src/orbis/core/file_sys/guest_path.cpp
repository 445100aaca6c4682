/*
 * Streams a guest path as its bare text, without quotes or decoration.
 */
#include "orbis/core/file_sys/guest_path.h"

#include <ostream>

namespace Core::FileSys {

std::ostream& operator<<(std::ostream& out, const GuestPath& path) { return out << path.Text(); }

} // namespace Core::FileSys
