#include "log/whole_text.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

void unbuffer(std::streambuf& buffer) { buffer.pubsetbuf(nullptr, 0); }

std::string write_whole(std::ostream& out, const std::string& path, const std::string& text)
{
    const std::streamsize size = static_cast<std::streamsize>(text.size());
    std::streambuf* buffer = out.rdbuf();
    errno = 0;
    const std::streamsize written = buffer ? buffer->sputn(text.data(), size) : 0;
    const int error = errno;
    if (written == size)
        return std::string();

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
