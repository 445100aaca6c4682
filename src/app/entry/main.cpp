// The runtime's process entry.
#include <cstdio>

int main(int, char**) {
    std::fputs("zeph: the game runtime is not complete yet\n", stderr);
    return 1;
}
