// Every card decoder over arbitrary card memory: any punch count, any block
// missing. Input: the card type (an index into `decoders`), a mask of the
// blocks 0-7 that are present, then 128 bytes for each present block from the
// lowest number on; a short last block is filled with zeros. SI-card 5 takes
// its image from the first block's place.
#include "station/readout/card_decoders.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "app/output_lines.hpp"
#include "station/readout/card_printout.hpp"

namespace {

struct decoder
{
    bool (*decode)(si::card_record&, si::card_blocks&);
    std::size_t capacity;
};

bool decode_card_5_image(si::card_record& card, si::card_blocks& blocks)
{
    // The image as the read reply hands it over: exactly 128 bytes on the heap.
    const std::vector<unsigned char>& image = blocks.block(0).bytes;
    std::vector<unsigned char> copy(image.begin(), image.end());
    return si::decode_card_5(card, copy.data());
}

const decoder decoders[] = {
    {decode_card_5_image, 36}, {si::decode_card_6, 192}, {si::decode_card_8, 30},
    {si::decode_card_9, 50},   {si::decode_card_p, 20},  {si::decode_card_t, 25},
    {si::decode_card_10, 128},
};

bool whole_milliseconds(const boost::posix_time::time_duration& time)
{
    return time.is_not_a_date_time() || time.total_microseconds() % 1000 == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The printout goes to the console; a failed stream takes it without cost.
    std::cout.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const decoder& chosen = decoders[data[0] % (sizeof decoders / sizeof decoders[0])];
    const unsigned mask = data[1];
    data += 2;
    size -= 2;

    si::card_blocks blocks;
    for (unsigned number = 0; number < 8; ++number) {
        if (!(mask & (1u << number)) || size == 0)
            continue;
        si::common::read_out_data block;
        const std::size_t taken = size < 128 ? size : 128;
        std::memcpy(block.bytes.data(), data, taken);
        blocks.store(number, block);
        data += taken;
        size -= taken;
    }

    boost::shared_ptr<si::card_record> card(new si::card_record);
    if (!chosen.decode(*card, blocks))
        std::abort();
    if (card->punch_records.size() > chosen.capacity)
        std::abort();
    const boost::posix_time::time_duration times[] = {card->start_time, card->finish_time,
                                                      card->check_time, card->clear_time};
    for (const auto& time : times)
        if (!whole_milliseconds(time))
            std::abort();
    for (const auto& punch : card->punch_records)
        if (punch.code > 1023 || !whole_milliseconds(punch.time))
            std::abort();

    // Every line of a decoded card can be written and printed.
    card_line(*card);
    log_card_record(*card);
    return 0;
}
