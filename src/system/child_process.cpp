/*
 * Waits for one child with waitpid, starting again after an interrupting signal.
 */
#include "system/child_process.h"

#include <cerrno>
#include <sys/wait.h>

namespace halvorine {

int WaitForChild(pid_t child, int* status) {
    while (waitpid(child, status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace halvorine
