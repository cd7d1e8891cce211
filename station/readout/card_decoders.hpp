#ifndef TARNIK_STATION_READOUT_CARD_DECODERS_HPP
#define TARNIK_STATION_READOUT_CARD_DECODERS_HPP

// Card memory into a card record. SI-card 5 comes as one 128-byte image; the
// other cards as the 128-byte blocks read from them, where a block that never
// arrived reads as zeros. A punch count beyond what the card's memory can
// hold is cut to that capacity: no byte outside the image or the blocks is
// read, and every punch the card can hold is kept. Every decoder returns true.

#include "station/readout/blocks_read.hpp"
#include "station/readout/card_record.hpp"

namespace si {

// Where punch i lies: block table[i / 32], offset 4 * (i % 32).
extern const unsigned card_6_punch_blocks[6];
extern const unsigned card_10_punch_blocks[4];

bool decode_card_5(card_record& card, const unsigned char* image);
bool decode_card_6(card_record& card, card_blocks& blocks);

// Block 0 of SI-card 8, 9, 10/11, pCard and tCard: all but the punches.
bool decode_card_header(card_record& card, const unsigned char* block_0, unsigned& punch_count);

bool decode_card_8(card_record& card, card_blocks& blocks);
bool decode_card_9(card_record& card, card_blocks& blocks);
bool decode_card_p(card_record& card, card_blocks& blocks);
bool decode_card_t(card_record& card, card_blocks& blocks);
bool decode_card_10(card_record& card, card_blocks& blocks);

} // namespace si

#endif
