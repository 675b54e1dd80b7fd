// A stand-in extension process: waits until it is told to end.
#include <unistd.h>

int main() {
    for (;;) pause();
}
