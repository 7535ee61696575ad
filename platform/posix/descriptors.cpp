#include "platform/descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as those below it are open by now. Opened
        // the other way round, so that using it fails as using a closed one does (EBADF).
        int opened;
        do {
            opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) return false;
        if (opened != fd) {
            const int moved = ::dup2(opened, fd);
            ::close(opened);
            if (moved != fd) return false;
        }
    }
    return true;
}

} // namespace platform
