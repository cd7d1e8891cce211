#ifndef TARNIK_STATION_READOUT_BLOCKS_READ_HPP
#define TARNIK_STATION_READOUT_BLOCKS_READ_HPP

// What is known of one card while it is read: the blocks received, the card
// number and type from block 0, and the blocks still to be requested.

#include <map>
#include <set>
#include <utility>

#include <boost/cstdint.hpp>

#include "station/link/parameters.hpp"

namespace si {

template <typename B>
class blocks_read
{
public:
    typedef B block_type;

    // A new card: nothing received, block 0 to be asked for first.
    blocks_read() : card_id(0), card_type(0) { pending_blocks.insert(0); }

    // A block never received reads as a default block (zeros) and is kept.
    B& block(unsigned number) { return blocks[number]; }

    // The copy stored first stays; tells whether this one was stored.
    bool store(unsigned number, const B& data) { return blocks.insert(std::make_pair(number, data)).second; }

    void add_pending(unsigned number) { pending_blocks.insert(number); }

    // Removes a pending number; tells whether it was pending.
    bool take_pending(unsigned number) { return pending_blocks.erase(number) != 0; }

    bool complete() const { return pending_blocks.empty(); }

    // The block to request next; only while one is pending.
    unsigned next_block() const { return *pending_blocks.begin(); }

    std::map<unsigned, B> blocks;
    boost::uint32_t card_id;
    boost::uint32_t card_type;
    std::set<unsigned> pending_blocks;
};

typedef blocks_read<common::read_out_data> card_blocks;

} // namespace si

#endif
