// Closed standard descriptors are opened on /dev/null before anything else opens a file,
// and still fail as closed ones do.
#include "platform/descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

TEST(StandardDescriptors, ClosedOnesAreTakenByDevNullAndStillFailWhenUsed) {
    struct stat null_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int fd : closed) close(fd);
            int code = platform::OpenStandardDescriptors() ? 0 : 1;
            for (int fd : closed) {
                struct stat st {};
                if (fstat(fd, &st) != 0 || st.st_rdev != null_device.st_rdev) code |= 2;
                // Used as it is meant to be, it fails as a closed one does.
                char c = 'x';
                errno = 0;
                const ssize_t n = fd == 0 ? read(fd, &c, 1) : write(fd, &c, 1);
                if (n != -1 || errno != EBADF) code |= 4;
            }
            // What the program opens next, such as the shared event, is not one of them.
            const int next = open("/dev/null", O_RDWR);
            if (next <= 2) code |= 8;
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "closed: " << closed.size() << " from " << closed[0];
    }
    // With all three open, nothing changes.
    struct stat before {};
    ASSERT_EQ(fstat(1, &before), 0);
    EXPECT_TRUE(platform::OpenStandardDescriptors());
    struct stat after {};
    ASSERT_EQ(fstat(1, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}
