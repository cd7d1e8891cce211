#include "log/whole_text.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

// The path lives in the stream's own storage, so a writer that is handed
// only the stream can still cut its file back.
int path_slot()
{
    static const int slot = std::ios_base::xalloc();
    return slot;
}

void keep_path_alive(std::ios_base::event event, std::ios_base& stream, int slot)
{
    void*& kept = stream.pword(slot);
    if (event == std::ios_base::erase_event) {
        delete static_cast<std::string*>(kept);
        kept = nullptr;
    } else if (event == std::ios_base::copyfmt_event && kept) {
        // copyfmt copied the pointer; each stream owns its own copy.
        kept = new std::string(*static_cast<std::string*>(kept));
    }
}

void keep_path(std::ios_base& stream, const std::string& path)
{
    void*& kept = stream.pword(path_slot());
    if (kept) {
        *static_cast<std::string*>(kept) = path;
        return;
    }
    kept = new std::string(path);
    stream.register_callback(&keep_path_alive, path_slot());
}

std::string kept_path(std::ios_base& stream)
{
    const void* kept = stream.pword(path_slot());
    return kept ? *static_cast<const std::string*>(kept) : std::string();
}

template <typename File>
bool open_unbuffered(File& file, const std::string& path, std::ios::openmode mode)
{
    // A buffer set after the first write would already have kept bytes.
    if (!file.is_open())
        file.rdbuf()->pubsetbuf(nullptr, 0);
    file.open(path.c_str(), mode | std::ios::out);
    if (!file.is_open())
        return false;
    keep_path(file, path);
    return true;
}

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

    const std::string path = kept_path(out);
    if (written > 0 && !path.empty()) {
        std::error_code ignored;
        const std::uintmax_t now = std::filesystem::file_size(path, ignored);
        if (!ignored && now >= std::uintmax_t(written))
            std::filesystem::resize_file(path, now - std::uintmax_t(written), ignored);
    }
    if (error == 0)
        return "the file took " + std::to_string(written) + " of " + std::to_string(size) + " bytes";
    return std::error_code(error, std::generic_category()).message();
}
