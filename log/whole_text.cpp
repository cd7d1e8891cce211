#include "log/whole_text.hpp"

#include <cerrno>
#include <memory>
#include <utility>
#include <system_error>

#include "log/file_descriptor.hpp"
#include "log/opening_hook.hpp"

void (*between_opening_steps)() = nullptr;
int (*opening_refusal)(const std::string& name) = nullptr;

namespace {

void next_opening_step()
{
    if (between_opening_steps)
        between_opening_steps();
}

bool refused(const std::string& name)
{
    const int error = opening_refusal ? opening_refusal(name) : 0;
    if (error)
        errno = error;
    return error != 0;
}

// The descriptor lives in the stream's own storage, so a writer that is
// handed only the stream can still cut its file back. iword marks that the
// callback that owns it is registered.
int descriptor_slot()
{
    static const int slot = std::ios_base::xalloc();
    return slot;
}

void keep_descriptor_alive(std::ios_base::event event, std::ios_base& stream, int slot)
{
    void*& kept = stream.pword(slot);
    if (event == std::ios_base::erase_event) {
        delete static_cast<file_descriptor*>(kept);
        kept = nullptr;
    } else if (event == std::ios_base::copyfmt_event && kept) {
        // copyfmt copied the pointer; each stream owns a descriptor of its own.
        kept = new file_descriptor(*static_cast<file_descriptor*>(kept));
    }
}

void keep_descriptor(std::ios_base& stream, std::unique_ptr<file_descriptor> descriptor)
{
    void*& kept = stream.pword(descriptor_slot());
    delete static_cast<file_descriptor*>(kept);
    kept = descriptor.release();
    long& registered = stream.iword(descriptor_slot());
    if (!registered)
        stream.register_callback(&keep_descriptor_alive, descriptor_slot());
    registered = 1;
}

const file_descriptor* kept_descriptor(std::ios_base& stream)
{
    return static_cast<const file_descriptor*>(stream.pword(descriptor_slot()));
}

// A buffer set after the first write would already have kept bytes.
template <typename File>
bool open_stream(File& file, const std::string& name, std::ios::openmode mode)
{
    if (!file.is_open())
        file.rdbuf()->pubsetbuf(nullptr, 0);
    if (refused(name)) {
        file.setstate(std::ios::failbit);
        return false;
    }
    file.open(name.c_str(), mode | std::ios::out);
    return file.is_open();
}

// Null where the descriptor cannot be opened.
std::unique_ptr<file_descriptor> open_descriptor(const std::string& path)
{
    std::unique_ptr<file_descriptor> descriptor(refused(path) ? nullptr : new file_descriptor(path));
    if (descriptor && !descriptor->valid())
        descriptor.reset();
    return descriptor;
}

#if !defined(_WIN32)
// The descriptor is opened first and the stream through it, so the two are
// one file whatever the path names meanwhile. Where that cannot be (no /proc,
// a FIFO that nobody reads yet, a device that takes one opener at a time), the
// stream opens the path as it would anyway and is written without the
// cut-back, which could hit another file. The descriptor stays open until the
// stream is, so the reader of a FIFO sees no end of its writers in between; it
// is let go first only when the path too is refused while it is held.
template <typename File>
bool open_unbuffered(File& file, const std::string& path, std::ios::openmode mode)
{
    std::unique_ptr<file_descriptor> descriptor = open_descriptor(path);
    next_opening_step();
    if (descriptor && open_stream(file, descriptor->name(), mode)) {
        keep_descriptor(file, std::move(descriptor));
        return true;
    }
    if (!open_stream(file, path, mode)) {
        if (!descriptor)
            return false;
        descriptor.reset();
        if (!open_stream(file, path, mode))
            return false;
    }
    keep_descriptor(file, nullptr);
    return true;
}
#else
// Openings before a stream is given up on being pinned to one file: a new
// file takes two, one that is being renamed or replaced at that very moment
// one more each time.
const int pinning_attempts = 4;

// The stream cannot tell which file it opened, so the descriptor is opened by
// the same path just after it and both must name the file that the path named
// just before the stream's opening and still names afterwards; otherwise both
// are opened again. A file that cannot be pinned so is written without the
// cut-back, which could only hit another file.
template <typename File>
bool open_unbuffered(File& file, const std::string& path, std::ios::openmode mode)
{
    for (int attempt = 1;; ++attempt) {
        const file_identity before = identity_of(path);
        next_opening_step();
        if (!open_stream(file, path, mode))
            return false;
        next_opening_step();
        std::unique_ptr<file_descriptor> descriptor = open_descriptor(path);
        next_opening_step();
        const bool pinned = descriptor && descriptor->identity() == before && identity_of(path) == before;
        if (pinned || attempt == pinning_attempts) {
            if (!pinned)
                descriptor.reset();
            keep_descriptor(file, std::move(descriptor));
            return true;
        }
        file.close();
    }
}
#endif

} // namespace

bool open_for_whole_text(std::fstream& file, const std::string& path, std::ios::openmode mode)
{
    return open_unbuffered(file, path, mode);
}

bool open_for_whole_text(std::ofstream& file, const std::string& path, std::ios::openmode mode)
{
    return open_unbuffered(file, path, mode);
}

std::string write_whole(std::ostream& out, const std::string& text)
{
    const std::streamsize size = static_cast<std::streamsize>(text.size());
    std::streambuf* buffer = out.rdbuf();
    errno = 0;
    const std::streamsize written = buffer ? buffer->sputn(text.data(), size) : 0;
    const int error = errno;
    if (written == size)
        return std::string();

    const file_descriptor* descriptor = kept_descriptor(out);
    if (written > 0 && descriptor && descriptor->cut_back(std::uintmax_t(written))) {
        // A stream without append mode would go on past the end, leaving a
        // gap where the cut text was.
        buffer->pubseekoff(0, std::ios::end, std::ios::out);
    }
    if (error == 0)
        return "the file took " + std::to_string(written) + " of " + std::to_string(size) + " bytes";
    return std::error_code(error, std::generic_category()).message();
}
