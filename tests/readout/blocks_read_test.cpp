/*
 * Checks the bookkeeping of si::card_blocks: which blocks are still pending, which one is asked
 * for next, how a repeated store is handled, and what a block never received reads as.
 */
#include "station/readout/blocks_read.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds one whole block of block_size bytes, all set to value, so a stored block can be told from
// the zeros of an unread one.
si::common::read_out_data filled(unsigned char value)
{
    si::common::read_out_data data;
    data.bytes.assign(si::common::read_out_data::block_size, value);
    return data;
}

TEST(blocks_read, new_card_asks_for_block_0_and_holds_nothing)
{
    si::card_blocks card;
    EXPECT_TRUE(card.blocks.empty());
    EXPECT_EQ(std::set<unsigned>{0}, card.pending_blocks);
    EXPECT_EQ(0u, card.next_block());
    EXPECT_FALSE(card.complete());
}

TEST(blocks_read, block_never_received_reads_as_zeros_and_is_kept)
{
    si::card_blocks card;
    card.store(0, filled(0x11));
    EXPECT_EQ(std::vector<unsigned char>(128, 0), card.block(7).bytes);
    // Reading block 7 through block() inserted it, so the map now holds blocks 0 and 7.
    EXPECT_EQ(2u, card.blocks.size());
    EXPECT_EQ(filled(0x11).bytes, card.block(0).bytes);
}

TEST(blocks_read, second_store_keeps_the_first_copy)
{
    si::card_blocks card;
    EXPECT_TRUE(card.store(6, filled(0x66)));
    EXPECT_FALSE(card.store(6, filled(0x99)));
    EXPECT_EQ(filled(0x66).bytes, card.block(6).bytes);
}

TEST(blocks_read, lowest_pending_block_comes_first)
{
    si::card_blocks card;
    EXPECT_TRUE(card.take_pending(0));
    // The repeated 2 adds nothing because the pending blocks form a set.
    for (unsigned n : {6u, 2u, 7u, 2u})
        card.add_pending(n);
    EXPECT_EQ((std::set<unsigned>{2, 6, 7}), card.pending_blocks);
    EXPECT_EQ(2u, card.next_block());
    EXPECT_TRUE(card.take_pending(2));
    EXPECT_FALSE(card.take_pending(2));
    EXPECT_EQ(6u, card.next_block());
    card.take_pending(6);
    card.take_pending(7);
    EXPECT_TRUE(card.complete());
}

} // namespace
