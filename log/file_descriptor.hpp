#ifndef TARNIK_LOG_FILE_DESCRIPTOR_HPP
#define TARNIK_LOG_FILE_DESCRIPTOR_HPP

// A descriptor of a file that a stream has open, kept beside the stream to
// measure and cut back the file itself: by the time a write falls short, the
// file's path may name another file (renamed, or deleted, and a new one put
// under its name). Nothing is ever written through it, and a child process
// does not inherit it.
//
// Which file a path or a descriptor names is told by its device and inode; on
// Windows there are none to compare, and none are needed there: a file that
// the runtime has open cannot be renamed or deleted.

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

// Which file path names now.
file_identity identity_of(const std::string& path);

class file_descriptor
{
public:
    // Opens the file path names now for writing, without creating it and
    // without waiting (a FIFO with no reader, a device); invalid when that
    // fails.
    explicit file_descriptor(const std::string& path);
    // A descriptor of its own, of the same file.
    file_descriptor(const file_descriptor& other);
    ~file_descriptor();
    file_descriptor& operator=(const file_descriptor&) = delete;

    bool valid() const { return descriptor >= 0; }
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
