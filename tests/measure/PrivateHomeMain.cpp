#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

// loopcheck-measure path has the driver record into /home/capture.dat. The tests must never
// touch the file of the machine that runs them: the process, and the programs it starts, get a
// mount namespace of their own with an empty tmpfs over /home. Done first, while the process has
// one thread.
int main(int argc, char** argv)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0)
    {
        std::fprintf(stderr, "cannot give the tests a private /home (mount namespace and tmpfs): %s\n",
                     std::strerror(errno));
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
