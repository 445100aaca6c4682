// The runtime's process entry.
#include <string>
#include <vector>

#include "app/entry/entry.h"
#include "app/entry/release_check.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    Zeph::NoReleaseCheck release_check;
    return Zeph::EntryMain(args, release_check);
}
