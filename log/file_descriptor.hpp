#ifndef TARNIK_LOG_FILE_DESCRIPTOR_HPP
#define TARNIK_LOG_FILE_DESCRIPTOR_HPP

// A descriptor of a file that a stream has open, kept beside the stream to
// measure and cut back the file itself: by the time a write falls short, the
// file's path may name another file (renamed, or deleted, and a new one put
// under its name). Nothing is ever written through it, and a child process
// does not inherit it.
//
// Outside Windows the descriptor is opened first and the stream through it
// (name()), so both are one file whatever the path names meanwhile; a file
// that refuses the stream while the descriptor is held keeps none. On
// Windows the stream opens the path and the descriptor follows: a file that
// the runtime has open cannot be renamed or deleted there.
//
// Which file a path or a descriptor names is told by its device and inode; on
// Windows there are none to compare.

#include <cstdint>
#include <string>

struct file_identity
{
    bool exists = false;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;

    bool operator==(const file_identity& other) const
    {
        return exists && other.exists && device == other.device && inode == other.inode;
    }
};

#if defined(_WIN32)
// Which file path names now; only where the stream opens the path itself.
file_identity identity_of(const std::string& path);
#endif

class file_descriptor
{
public:
    // Opens the file path names now for writing, without emptying it and
    // without waiting (a FIFO with no reader, a device); invalid when that
    // fails. Outside Windows a missing file is created, as a stream's opening
    // would create it (0666 less the umask).
    explicit file_descriptor(const std::string& path);
    // A descriptor of its own, of the same file.
    file_descriptor(const file_descriptor& other);
    ~file_descriptor();
    file_descriptor& operator=(const file_descriptor&) = delete;

    bool valid() const { return descriptor >= 0; }
    // A name that opens this very file anew, wherever it has gone; empty where
    // there is none. Opening it fails where /proc is missing.
    std::string name() const;
    const file_identity& identity() const { return opened; }

    // Cuts the file back by size bytes, to no less than nothing. False when
    // the file cannot be measured or cut, or the descriptor no longer names
    // the file it was opened on (closed by someone and its number reused).
    bool cut_back(std::uintmax_t size) const;

private:
    int descriptor;
    file_identity opened;
};

#endif
