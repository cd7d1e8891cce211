#ifndef TARNIK_STATION_LINK_CHANNEL_PROTOCOL_INTERFACE_HPP
#define TARNIK_STATION_LINK_CHANNEL_PROTOCOL_INTERFACE_HPP

#include <boost/function.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include "station/link/command_interface.hpp"

namespace si {

// One received command: its code, the number of data bytes, the data (no
// array for a raw byte) and whether it came as one raw byte outside a frame.
typedef boost::function<void(unsigned char, unsigned, boost::shared_array<unsigned char>, bool)>
    command_handler;

// Framing of commands on a serial byte stream.
class channel_protocol_interface
{
public:
    // Frames command into a new array of bytes, size bytes long.
    virtual void write_command(boost::shared_ptr<command_interface> command, unsigned& size,
                               boost::shared_array<unsigned char>& bytes) = 0;

    // Cuts commands from the size pending bytes at cursor and hands each to
    // handler in input order. Leaves cursor and size at the first byte not
    // consumed; true when a command was handed on (call again at once).
    virtual bool extract_command(unsigned& size, const unsigned char*& cursor,
                                 const command_handler& handler) = 0;

    // As above, for a caller that keeps the pending bytes from call to call:
    // damaged counts the bytes from cursor on that belong to a frame rejected
    // (or a head shown to be noise) before. A raw ACK or NAK among them is
    // part of that frame and is not handed on; frames that begin among them
    // still are. Updated on return, also when it throws.
    virtual bool extract_command(unsigned& size, const unsigned char*& cursor,
                                 const command_handler& handler, unsigned& damaged) = 0;

    // Gives up the incomplete frame at cursor when the line has gone quiet:
    // consumes its STX, counts its bytes at hand into damaged and throws
    // std::invalid_argument. Does nothing when size is 0.
    virtual void give_up_frame(unsigned& size, const unsigned char*& cursor, unsigned& damaged) = 0;

    virtual ~channel_protocol_interface() {}
};

} // namespace si

#endif
