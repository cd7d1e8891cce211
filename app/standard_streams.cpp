/*
 * Puts the null device on each of descriptors 0, 1 and 2 that is closed, on POSIX only.
 */
#include "app/standard_streams.hpp"

#if !defined(_WIN32)
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#endif

void open_null_device_on_closed_standard_streams()
{
#if !defined(_WIN32)
    for (int standard = 0; standard <= 2; ++standard) {
        // Only a descriptor that fcntl reports as EBADF is treated as closed; any other answer
        // leaves it alone.
        if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Mostly this very descriptor, the lowest free one.
        const int null_device = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (null_device >= 0 && null_device != standard) {
            ::dup2(null_device, standard);
            ::close(null_device);
        }
    }
#endif
}
