/*
 * Opens, copies and closes a descriptor that is only written to for truncation, and cuts its file
 * back by a byte count. Outside Windows each descriptor records the device and inode that fstat
 * reports when it is opened. cut_back measures the file through the descriptor and checks that
 * identity again before truncating, so a reused descriptor number is left alone. On Windows the
 * identity only says whether the descriptor opened, and cut_back truncates without that check.
 */
#include "log/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#else
#include <io.h>
#include <windows.h>
#endif

namespace {

#if !defined(_WIN32)
file_identity identity_from(const struct stat& status)
{
    file_identity identity;
    identity.exists = true;
    identity.device = static_cast<std::uintmax_t>(status.st_dev);
    identity.inode = static_cast<std::uintmax_t>(status.st_ino);
    return identity;
}

file_identity identity_of_descriptor(int descriptor)
{
    struct stat status;
    // A failed fstat gives an identity whose exists is false, which compares unequal to every
    // identity, itself included; cut_back then always returns false.
    return descriptor >= 0 && ::fstat(descriptor, &status) == 0 ? identity_from(status) : file_identity();
}
#else
file_identity identity_of_descriptor(int descriptor)
{
    file_identity identity;
    identity.exists = descriptor >= 0;
    return identity;
}
#endif

} // namespace

#if defined(_WIN32)
file_identity identity_of(const std::string& path)
{
    struct _stat64 status;
    file_identity identity;
    identity.exists = ::_stat64(path.c_str(), &status) == 0;
    return identity;
}
#endif

file_descriptor::file_descriptor(const std::string& path)
#if !defined(_WIN32)
    // Append-only files open for writing only in append mode; emptying a file
    // written anew is left to the stream's own opening.
    : descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666)),
#else
    : descriptor(::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT)),
#endif
      opened(identity_of_descriptor(descriptor))
{
}

file_descriptor::file_descriptor(const file_descriptor& other)
#if !defined(_WIN32)
    : descriptor(other.valid() ? ::fcntl(other.descriptor, F_DUPFD_CLOEXEC, 0) : -1),
#else
    : descriptor(other.valid() ? ::_dup(other.descriptor) : -1),
#endif
      opened(valid() ? other.opened : file_identity())
{
#if defined(_WIN32)
    // _dup makes the new handle inheritable.
    if (valid())
        ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)), HANDLE_FLAG_INHERIT, 0);
#endif
}

std::string file_descriptor::name() const
{
#if !defined(_WIN32)
    return valid() ? "/proc/self/fd/" + std::to_string(descriptor) : std::string();
#else
    return std::string();
#endif
}

file_descriptor::~file_descriptor()
{
    if (!valid())
        return;
#if !defined(_WIN32)
    ::close(descriptor);
#else
    ::_close(descriptor);
#endif
}

bool file_descriptor::cut_back(std::uintmax_t size) const
{
    if (!valid())
        return false;
#if !defined(_WIN32)
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !(identity_from(status) == opened))
        return false;
    const std::uintmax_t now = static_cast<std::uintmax_t>(status.st_size);
    // Truncates to the current size minus size, clamped at zero: a 100-byte file cut back by 30 is
    // left with 70 bytes, and one cut back by 150 is left empty.
    return ::ftruncate(descriptor, static_cast<off_t>(now > size ? now - size : 0)) == 0;
#else
    struct _stat64 status;
    if (::_fstat64(descriptor, &status) != 0)
        return false;
    const std::uintmax_t now = static_cast<std::uintmax_t>(status.st_size);
    return ::_chsize_s(descriptor, static_cast<__int64>(now > size ? now - size : 0)) == 0;
#endif
}
