#include "station/link/channel_protocol.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <type_traits>

#include "log/log_stream.hpp"

namespace si {

namespace {

const unsigned char stx = 0x02;
const unsigned char etx = 0x03;
const unsigned char ack = 0x06;
const unsigned char dle = 0x10;
const unsigned char nak = 0x15;
const unsigned char extended_lead = 0xFF;

// 0xC4 has bit 7 set and still travels in basic frames.
bool is_extended_code(unsigned char code) { return code >= 0x80 && code != 0xC4; }

bool is_control_byte(unsigned char byte) { return byte == ack || byte == nak; }

void consume(unsigned& size, const unsigned char*& cursor, unsigned count)
{
    cursor += count;
    size -= count;
}

// The bytes of frames rejected before or during one call, as offsets from
// where the call began; the caller's count is brought up to date however the
// call ends.
class damage_mark
{
public:
    damage_mark(const unsigned char*& cursor, unsigned& damaged)
        : cursor(cursor), start(cursor), end(damaged), damaged(damaged)
    {
    }
    ~damage_mark()
    {
        const std::size_t done = static_cast<std::size_t>(cursor - start);
        damaged = end > done ? static_cast<unsigned>(end - done) : 0;
    }
    damage_mark(const damage_mark&) = delete;
    damage_mark& operator=(const damage_mark&) = delete;

    bool covers(const unsigned char* byte) const { return static_cast<std::size_t>(byte - start) < end; }
    void add(const unsigned char* frame, unsigned count)
    {
        end = std::max(end, static_cast<std::size_t>(frame - start) + count);
    }

private:
    const unsigned char*& cursor;
    const unsigned char* const start;
    std::size_t end;
    unsigned& damaged;
};

void write_basic_frame(unsigned char code, command_interface& command, unsigned& size,
                       boost::shared_array<unsigned char>& bytes)
{
    unsigned count = 0;
    boost::shared_array<unsigned char> data;
    command.write_parameters(count, data);
    const unsigned escaped = static_cast<unsigned>(
        std::count_if(data.get(), data.get() + count, [](unsigned char b) { return b < 0x20; }));
    const unsigned frame_size = 3 + count + escaped;
    boost::shared_array<unsigned char> frame(new unsigned char[frame_size]);
    unsigned char* out = frame.get();
    *out++ = stx;
    *out++ = code;
    for (unsigned i = 0; i < count; ++i)
    {
        if (data[i] < 0x20)
            *out++ = dle;
        *out++ = data[i];
    }
    *out++ = etx;
    size = frame_size;
    bytes = frame;
}

} // namespace

template <typename P>
unsigned short channel_protocol<P>::compute_crc(unsigned count, const unsigned char* data)
{
    if (count < 2)
        return 0;
    unsigned crc = (data[0] << 8) | data[1];
    if (count == 2)
        return static_cast<unsigned short>(crc);
    const unsigned words = count / 2;
    const unsigned char* next = data + 2;
    for (unsigned w = 0; w < words; ++w)
    {
        unsigned word;
        if (w + 1 < words)
        {
            word = (next[0] << 8) | next[1];
            next += 2;
        }
        else
            word = count % 2 ? data[count - 1] << 8 : 0;
        for (int bit = 0; bit < 16; ++bit)
        {
            const bool carry = crc & 0x8000;
            crc = ((crc << 1) | ((word >> 15) & 1)) & 0xFFFF;
            word = (word << 1) & 0xFFFF;
            if (carry)
                crc ^= 0x8005;
        }
    }
    return static_cast<unsigned short>(crc);
}

// Sizes the basic frame whose STX is at cursor: count is its number of data
// bytes, end the offset of its ETX or of the byte that makes it invalid.
template <typename P>
typename channel_protocol<P>::frame_state
channel_protocol<P>::detect_command_data_size(unsigned size, const unsigned char* cursor,
                                              unsigned& count, unsigned& end)
{
    count = 0;
    for (unsigned offset = 2; offset < size; ++offset)
    {
        const unsigned char byte = cursor[offset];
        if (byte == etx)
        {
            end = offset;
            return frame_state::complete;
        }
        if ((byte < 0x20 && byte != dle) || count == max_data_size)
        {
            // Longer than any frame can be: it would wait for an ETX forever.
            end = offset;
            app_log << "channel_protocol<protocols::basic>::detect_command_data_size: invalid input"
                    << std::endl;
            return frame_state::invalid;
        }
        if (byte == dle && ++offset == size)
            break;
        ++count;
    }
    return frame_state::incomplete;
}

template <typename P>
boost::shared_array<unsigned char>
channel_protocol<P>::read_command_data(const unsigned char* cursor, unsigned end, unsigned count)
{
    boost::shared_array<unsigned char> data(new unsigned char[count]);
    unsigned char* out = data.get();
    for (unsigned offset = 2; offset < end; ++offset)
    {
        if (cursor[offset] == dle)
            ++offset;
        *out++ = cursor[offset];
    }
    return data;
}

template <typename P>
typename channel_protocol<P>::scan_end
channel_protocol<P>::scan_basic_frames(unsigned& size, const unsigned char*& cursor,
                                       const command_handler& handler, bool& handed)
{
    while (size > 0)
    {
        if (is_control_byte(cursor[0]))
            return scan_end::control_byte;
        if (cursor[0] != stx)
        {
            consume(size, cursor, 1);
            continue;
        }
        if (size < 2)
            return scan_end::incomplete;
        const unsigned char code = cursor[1];
        // Never a frame of code 0x02: the first STX of a pair leads the frame.
        if (code == stx)
        {
            consume(size, cursor, 1);
            continue;
        }
        if (is_extended_code(code))
        {
            if (std::is_same<P, protocols::extended>::value)
                return scan_end::extended_frame;
            consume(size, cursor, 2);
            continue;
        }
        unsigned count = 0;
        unsigned end = 0;
        switch (detect_command_data_size(size, cursor, count, end))
        {
        case frame_state::incomplete:
            return scan_end::incomplete;
        case frame_state::invalid:
            // The byte that broke the frame may begin the next one.
            consume(size, cursor, end);
            break;
        case frame_state::complete:
        {
            boost::shared_array<unsigned char> data = read_command_data(cursor, end, count);
            consume(size, cursor, end);
            handed = true;
            handler(code, count, data, false);
            consume(size, cursor, 1);
            break;
        }
        }
    }
    return scan_end::exhausted;
}

template <typename P>
std::exception_ptr channel_protocol<P>::cut_before_frame(unsigned count, unsigned& size,
                                                         const unsigned char*& cursor,
                                                         const command_handler& handler)
{
    // The scan counts only these bytes.
    unsigned left = count;
    const unsigned behind = size - count;
    std::exception_ptr failure;
    while (left > 0)
    {
        try
        {
            bool handed = false;
            if (scan_basic_frames(left, cursor, handler, handed) == scan_end::exhausted)
                continue;
        }
        catch (...)
        {
            // Cut short here, the rest would be cut as if no frame stood
            // behind, and a basic frame among it could take that frame in.
            if (!failure)
                failure = std::current_exception();
        }
        // A raw byte here is noise, an extended head is shown up by the frame
        // behind, a basic frame not ended by then never ends, and a frame
        // whose handler failed ends at the ETX under the cursor.
        consume(left, cursor, 1);
    }
    size = behind;
    return failure;
}

template <typename P>
bool channel_protocol<P>::extract_basic_frames(unsigned& size, const unsigned char*& cursor,
                                               const command_handler& handler)
{
    bool handed = false;
    scan_basic_frames(size, cursor, handler, handed);
    return handed;
}

namespace {

// A complete extended frame from its STX: CRC and ETX right.
bool intact(const unsigned char* frame)
{
    const unsigned length = frame[2];
    const unsigned received = (frame[3 + length] << 8) | frame[4 + length];
    return received == extended_protocol::compute_crc(length + 2, frame + 1) && frame[5 + length] == etx;
}

// The offset of the intact extended frame that begins after the STX at
// cursor and ends first, before the extent of the frame there does; 0 when
// there is none. Decided by which frame's bytes came first, so it does not
// depend on how the bytes arrive.
unsigned earlier_frame(unsigned size, const unsigned char* cursor, unsigned extent)
{
    const unsigned limit = std::min(size, extent - 1);
    unsigned found = 0;
    unsigned found_end = limit + 1;
    for (unsigned at = 2; at + 6 <= limit; ++at)
    {
        if (cursor[at] != stx || !is_extended_code(cursor[at + 1]))
            continue;
        const unsigned end = at + cursor[at + 2] + 6;
        if (end < found_end && intact(cursor + at))
        {
            found = at;
            found_end = end;
        }
    }
    return found;
}

} // namespace

template <typename P>
bool channel_protocol<P>::extract_command(unsigned& size, const unsigned char*& cursor,
                                          const command_handler& handler)
{
    unsigned damaged = 0;
    return extract_command(size, cursor, handler, damaged);
}

template <typename P>
void channel_protocol<P>::give_up_frame(unsigned& size, const unsigned char*& cursor, unsigned& damaged)
{
    if (size == 0)
        return;
    damage_mark mark(cursor, damaged);
    unsigned extent = size;
    if (size >= 3 && cursor[0] == stx && is_extended_code(cursor[1]))
        extent = std::min(size, cursor[2] + 6u);
    mark.add(cursor, extent);
    consume(size, cursor, 1);
    throw std::invalid_argument(std::is_same<P, protocols::basic>::value
                                    ? "channel_protocol<protocols::basic>::extract_command: invalid input: "
                                      "incomplete frame"
                                    : "channel_protocol<protocols::extended>::extract_command: invalid input: "
                                      "incomplete frame");
}

template <>
void channel_protocol<protocols::basic>::write_command(boost::shared_ptr<command_interface> command,
                                                        unsigned& size,
                                                        boost::shared_array<unsigned char>& bytes)
{
    const unsigned char code = command->command_id();
    if (is_extended_code(code))
        throw std::invalid_argument(
            "channel_protocol<protocols::basic>::write_command: invalid command_id");
    write_basic_frame(code, *command, size, bytes);
}

template <>
void channel_protocol<protocols::extended>::write_command(
    boost::shared_ptr<command_interface> command, unsigned& size,
    boost::shared_array<unsigned char>& bytes)
{
    const unsigned char code = command->command_id();
    if (command->is_fixed())
    {
        bytes.reset(new unsigned char[1]);
        bytes[0] = code;
        size = 1;
        return;
    }
    if (!is_extended_code(code))
    {
        write_basic_frame(code, *command, size, bytes);
        return;
    }
    unsigned count = 0;
    boost::shared_array<unsigned char> data;
    command->write_parameters(count, data);
    const unsigned frame_size = count + 8;
    boost::shared_array<unsigned char> frame(new unsigned char[frame_size]);
    frame[0] = extended_lead;
    frame[1] = stx;
    frame[2] = stx;
    frame[3] = code;
    frame[4] = static_cast<unsigned char>(count);
    std::copy(data.get(), data.get() + count, frame.get() + 5);
    const unsigned short crc = compute_crc(count + 2, frame.get() + 3);
    frame[5 + count] = static_cast<unsigned char>(crc >> 8);
    frame[6 + count] = static_cast<unsigned char>(crc & 0xFF);
    frame[7 + count] = etx;
    size = frame_size;
    bytes = frame;
}

template <>
bool channel_protocol<protocols::basic>::extract_command(unsigned& size, const unsigned char*& cursor,
                                                          const command_handler& handler,
                                                          unsigned& damaged)
{
    damage_mark mark(cursor, damaged);
    while (size > 0)
    {
        try
        {
            const unsigned char byte = cursor[0];
            if (is_control_byte(byte) && mark.covers(cursor))
            {
                consume(size, cursor, 1);
                continue;
            }
            if (is_control_byte(byte))
            {
                handler(byte, 0, boost::shared_array<unsigned char>(), true);
                consume(size, cursor, 1);
                return true;
            }
            if (byte != stx)
            {
                consume(size, cursor, 1);
                continue;
            }
            bool handed = false;
            const scan_end end = scan_basic_frames(size, cursor, handler, handed);
            if (handed)
                return true;
            app_log << "Extract command failed" << std::endl;
            if (end == scan_end::incomplete)
                return false;
        }
        catch (const std::exception& e)
        {
            // The cursor stands on the raw byte or on the ETX of the frame that failed.
            app_log << e.what() << std::endl;
            consume(size, cursor, 1);
        }
    }
    return false;
}

template <>
bool channel_protocol<protocols::extended>::extract_command(unsigned& size,
                                                             const unsigned char*& cursor,
                                                             const command_handler& handler,
                                                             unsigned& damaged)
{
    damage_mark mark(cursor, damaged);
    bool handed = false;
    while (size > 0)
    {
        const unsigned char byte = cursor[0];
        if (is_control_byte(byte))
        {
            const bool part_of_damage = mark.covers(cursor);
            // Consumed first: a handler that throws does not get it again.
            consume(size, cursor, 1);
            if (part_of_damage)
                continue;
            handed = true;
            handler(byte, 0, boost::shared_array<unsigned char>(), true);
            continue;
        }
        if (byte != stx)
        {
            consume(size, cursor, 1);
            continue;
        }
        if (size < 2)
            break;
        const unsigned char code = cursor[1];
        if (code == stx)
        {
            consume(size, cursor, 1);
            continue;
        }
        if (!is_extended_code(code))
        {
            bool scanned = false;
            const scan_end end = scan_basic_frames(size, cursor, handler, scanned);
            if (scanned)
                handed = true;
            else
                app_log << "basic command extract failed" << std::endl;
            if (end == scan_end::incomplete)
                break;
            continue;
        }
        if (size < 3)
            break;
        const unsigned length = cursor[2];
        const unsigned extent = length + 6;
        if (const unsigned next = earlier_frame(size, cursor, extent))
        {
            // The head costs its STX. The bytes up to the frame that showed it
            // up are cut on their own, as if the line had gone quiet there:
            // their basic frames are handed on before that frame, and none
            // runs into it.
            mark.add(cursor, next);
            consume(size, cursor, 1);
            const std::exception_ptr failure = cut_before_frame(next - 1, size, cursor, handler);
            const char* const cut_short =
                "channel_protocol<protocols::extended>::extract_command: invalid input: frame cut short";
            if (!failure)
                throw std::invalid_argument(cut_short);
            // Only one can be thrown: the handler's goes on, as it does
            // everywhere else, and the noise is told here.
            app_log << cut_short << std::endl;
            std::rethrow_exception(failure);
        }
        if (size < extent)
            break;
        const unsigned received = (cursor[3 + length] << 8) | cursor[4 + length];
        // A damaged frame costs only its STX: a false length may cover good frames.
        if (received != compute_crc(length + 2, cursor + 1))
        {
            mark.add(cursor, extent);
            consume(size, cursor, 1);
            throw std::invalid_argument(
                "channel_protocol<protocols::extended>::extract_command: invalid input: crc check failed");
        }
        if (cursor[5 + length] != etx)
        {
            mark.add(cursor, extent);
            consume(size, cursor, 1);
            throw std::invalid_argument(
                "channel_protocol<protocols::extended>::extract_command: invalid input: missing ETX");
        }
        boost::shared_array<unsigned char> data(new unsigned char[length]);
        std::copy(cursor + 3, cursor + 3 + length, data.get());
        consume(size, cursor, 5 + length);
        handler(code, length, data, false);
        consume(size, cursor, 1);
        // Back to the caller at once, so a raw byte behind keeps its place.
        return true;
    }
    return handed;
}

template class channel_protocol<protocols::basic>;
template class channel_protocol<protocols::extended>;

} // namespace si
