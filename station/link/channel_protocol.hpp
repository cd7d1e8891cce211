#ifndef TARNIK_STATION_LINK_CHANNEL_PROTOCOL_HPP
#define TARNIK_STATION_LINK_CHANNEL_PROTOCOL_HPP

// The station's two framings. Basic frames are STX, code, data with every
// byte below 0x20 escaped by DLE, ETX; extended frames are STX, code, length,
// data, a 16-bit CRC and ETX. Both carry ACK and NAK as raw bytes, and the
// extended protocol reads and writes basic frames for basic codes.
//
// The line may carry noise for hours (a station at another speed) and
// damaged frames (long cables, radio links). So extraction consumes every
// byte that can no longer begin or belong to a command, keeps at most one
// frame that may still complete, and after a damaged frame looks again right
// behind the point where the damage showed, so intact frames next to it
// survive. A bad basic frame is logged and skipped; a bad extended frame
// throws std::invalid_argument once its STX has been consumed.
//
// Noise can also look like the head of a long extended frame and hold back
// everything behind it. An intact extended frame that ends first, inside its
// length, shows that head to be noise, and like a damaged frame it costs only
// its STX (thrown as invalid input, once). The bytes from there up to that
// frame are cut on their own, as if the line had gone quiet where the frame
// begins: their basic frames (punch records, card events) are handed on in
// order before it; their raw ACK and NAK bytes, and any other extended head
// among them, are noise; and nothing that begins among them runs into the
// frame. There the station's traffic resumes: a raw byte right behind the
// frame is handed on. A handler that fails among those bytes does not stop
// their cut: the first failure is thrown once the cut is done, in place of
// the invalid input, which is then only logged; the frame is handed on by
// the next call either way. A head that nothing disproves waits for its
// bytes, or until the line has gone quiet and the channel gives it up; that
// too costs its STX, and what it held back is cut afresh. Raw ACK and NAK
// bytes inside a frame that was rejected or given up belong to it, not to
// the station's answers.

#include <exception>

#include "station/link/channel_protocol_interface.hpp"

namespace si {

namespace protocols {
struct basic
{
};
struct extended
{
};
} // namespace protocols

template <typename P>
class channel_protocol : public channel_protocol_interface
{
public:
    // The most data one frame can carry: an extended frame counts it in a byte.
    static constexpr unsigned max_data_size = 255;

    void write_command(boost::shared_ptr<command_interface> command, unsigned& size,
                       boost::shared_array<unsigned char>& bytes) override;
    bool extract_command(unsigned& size, const unsigned char*& cursor,
                         const command_handler& handler) override;
    bool extract_command(unsigned& size, const unsigned char*& cursor, const command_handler& handler,
                         unsigned& damaged) override;
    void give_up_frame(unsigned& size, const unsigned char*& cursor, unsigned& damaged) override;

    static unsigned short compute_crc(unsigned count, const unsigned char* data);

    // Hands on the basic frames at cursor, as extract_command does. The
    // extended protocol's scan ends at an extended frame, which it leaves to
    // the extended rules; every scan ends at a raw ACK or NAK so that it keeps
    // its place among the commands.
    static bool extract_basic_frames(unsigned& size, const unsigned char*& cursor,
                                     const command_handler& handler);

private:
    enum class scan_end { exhausted, control_byte, extended_frame, incomplete };
    enum class frame_state { complete, incomplete, invalid };

    // Hands on the basic frames among the count bytes at cursor and consumes
    // them all: the bytes between a head shown to be noise and the frame
    // that showed it. A handler that fails does not end the cut; the first
    // failure is returned.
    static std::exception_ptr cut_before_frame(unsigned count, unsigned& size, const unsigned char*& cursor,
                                               const command_handler& handler);
    static scan_end scan_basic_frames(unsigned& size, const unsigned char*& cursor,
                                      const command_handler& handler, bool& handed);
    static frame_state detect_command_data_size(unsigned size, const unsigned char* cursor,
                                                unsigned& count, unsigned& end);
    static boost::shared_array<unsigned char> read_command_data(const unsigned char* cursor,
                                                                unsigned end, unsigned count);
};

typedef channel_protocol<protocols::basic> basic_protocol;
typedef channel_protocol<protocols::extended> extended_protocol;

template <>
void channel_protocol<protocols::basic>::write_command(boost::shared_ptr<command_interface> command,
                                                        unsigned& size,
                                                        boost::shared_array<unsigned char>& bytes);
template <>
void channel_protocol<protocols::extended>::write_command(
    boost::shared_ptr<command_interface> command, unsigned& size,
    boost::shared_array<unsigned char>& bytes);
template <>
bool channel_protocol<protocols::basic>::extract_command(unsigned& size, const unsigned char*& cursor,
                                                          const command_handler& handler,
                                                          unsigned& damaged);
template <>
bool channel_protocol<protocols::extended>::extract_command(unsigned& size,
                                                             const unsigned char*& cursor,
                                                             const command_handler& handler,
                                                             unsigned& damaged);

extern template class channel_protocol<protocols::basic>;
extern template class channel_protocol<protocols::extended>;

} // namespace si

#endif
