/*
 * Drives the card readout through compile-time tables. read_kind ties each awaited response type
 * to the request it writes and the member that takes its reply. read_after picks the read that a
 * card 6 notice or block leads to, and removal_handler picks the removal callback from the
 * response's second alternative. request_read builds one request's handlers and resend function,
 * send_read_command registers the listener and writes the request, and each block answer goes
 * through store_block. Block 0 is planned by plan_card_6 or plan_card_8. One card_blocks object,
 * shared through blocks_ptr, carries the card's blocks across all of its requests.
 */
#include "station/readout/chip_readout.hpp"

#include <algorithm>
#include <string>

#include <boost/bind/bind.hpp>
#include <boost/cstdint.hpp>
#include <boost/mpl/size.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/log_stream.hpp"
#include "station/link/channel_io_serial_port.hpp"
#include "station/readout/card_decoders.hpp"
#include "station/readout/card_printout.hpp"

namespace si {

// 4,000,000 µs, that is 4 s, passed to add_response for every block request; the detection
// listener is registered with no time-out.
const boost::posix_time::time_duration chip_readout::read_timeout = boost::posix_time::microseconds(4000000);

namespace {

using boost::placeholders::_1;

// One whole line: other stations' handlers and the main thread log too.
void say(const std::string& text)
{
    // A recursive mutex, so a thread that already holds app_log's mutex can still log through say;
    // the lock lasts through std::endl, so the text and its line end go out together.
    boost::lock_guard<boost::recursive_mutex> line(app_log.mutex());
    app_log << text << std::endl;
}

// Built once, on first use, and kept for the program's life.
const std::string& card_name(unsigned type)
{
    static const std::string card_9("card 9"), card_8("card 8"), card_p("card p"), card_t("card t"),
        card_10("card 10 or may be 11"), unsupported("unsupported card type");
    // For the card 8 family the type is the top byte of the notice's card number, see
    // on_card_8_inserted; type 15 names the 10 and the 11 alike.
    switch (type)
    {
    case 1: return card_9;
    case 2: return card_8;
    case 4: return card_p;
    case 6: return card_t;
    case 15: return card_10;
    default: return unsupported;
    }
}

const std::string& card_5_name()
{
    static const std::string name("card 5");
    return name;
}

const std::string& card_6_name()
{
    static const std::string name("card 6");
    return name;
}

// Type codes of the cards that share the block 0 header.
enum header_card_type { card_9_type = 1, card_8_type = 2, card_p_type = 4, card_t_type = 6, card_10_type = 15 };

// Reads width bytes from offset, most significant first: the bytes 0x01 0x02 0x03 with width 3
// give 0x010203. The callers here use widths 3 and 4.
unsigned read_number(const common::read_out_data& block, unsigned offset, unsigned width)
{
    unsigned value = 0;
    for (unsigned i = 0; i < width; ++i)
        value = (value << 8) | block.bytes[offset + i];
    return value;
}

// A block of 32 punches per table entry; a count beyond the table plans it
// all, the decoder keeps to the same capacity.
void plan_punch_blocks(card_blocks& blocks, unsigned punches, const unsigned* table, unsigned table_size)
{
    // Rounds up to whole blocks and caps at the table: 33 punches need (33 + 31) / 32 = 2 blocks,
    // and 0 punches add no block.
    const unsigned needed = std::min((punches + 31) / 32, table_size);
    for (unsigned i = 0; i < needed; ++i)
        blocks.add_pending(table[i]);
}

// Called only with block 0. A punch count of 200 would need (200 + 31) / 32 = 7 blocks, which the
// table cap cuts to 6.
void plan_card_6(card_blocks& blocks, const common::read_out_data& block_0)
{
    blocks.card_id = read_number(block_0, 0x0A, 4);
    blocks.card_type = 6; // nothing on the SI-card 6 path reads it
    plan_punch_blocks(blocks, block_0.bytes[0x12], card_6_punch_blocks, 6);
}

void plan_card_8(card_blocks& blocks, const common::read_out_data& block_0)
{
    const unsigned punches = block_0.bytes[0x16];
    // The type is the low nibble of byte 0x18, and the card number is the 3 bytes right after it.
    blocks.card_type = block_0.bytes[0x18] & 0x0F;
    blocks.card_id = read_number(block_0, 0x19, 3);
    // Card 9 reads block 1 only for more than 18 punches and card t only for more than 9. Cards 8
    // and p always read it, and card 10 plans at most 4 blocks from its table. Any other type adds
    // no block.
    switch (blocks.card_type)
    {
    case card_9_type:
        if (punches > 18)
            blocks.add_pending(1);
        break;
    case card_8_type:
    case card_p_type:
        blocks.add_pending(1);
        break;
    case card_t_type:
        if (punches > 9)
            blocks.add_pending(1);
        break;
    case card_10_type:
        plan_punch_blocks(blocks, punches, card_10_punch_blocks, 4);
        break;
    default:
        break;
    }
}

// Chosen by the type that plan_card_8 stored from block 0. An unknown type still produces a record
// with card number 0, zero times and no punches, and that record is acknowledged, handed on and
// printed.
void decode_card_8_family(card_record& record, card_blocks& blocks)
{
    switch (blocks.card_type)
    {
    case card_9_type: decode_card_9(record, blocks); break;
    case card_8_type: decode_card_8(record, blocks); break;
    case card_p_type: decode_card_p(record, blocks); break;
    case card_t_type: decode_card_t(record, blocks); break;
    case card_10_type: decode_card_10(record, blocks); break;
    default: break; // no decoder: the record keeps its initial state
    }
}

// The last parameter of a card notice is its card number.
template <typename Notice>
boost::uint32_t notice_card_number(const Notice& notice)
{
    // The index is the size of parameter_list minus one, worked out at compile time, so the card
    // number must stay the last parameter of every notice.
    return boost::tuples::get<boost::mpl::size<typename Notice::parameter_list>::value - 1>(notice).value;
}

// What each read kind sends and which handler takes its answer.
template <typename Request, typename Answer,
          void (chip_readout::*Reply)(boost::shared_ptr<Answer>, chip_readout::blocks_ptr)>
struct read_kind_of
{
    typedef Request request;
    // Returns the handler as a plain member pointer, so request_read can bind it to self, the
    // answer and the blocks.
    static void (chip_readout::*reply())(boost::shared_ptr<Answer>, chip_readout::blocks_ptr) { return Reply; }
};

// Left undefined: a response type without a specialisation below does not compile in request_read
// or send_read_command.
template <typename Response>
struct read_kind;
// Both card 5 reads go to on_card_5_data, which takes one answer and does not use the blocks.
template <>
struct read_kind<extended_card_5_read_response>
    : read_kind_of<extended_card_5_request, extended_card_5_data, &chip_readout::on_card_5_data<extended_card_5_data> >
{
};
template <>
struct read_kind<basic_card_5_read_response>
    : read_kind_of<basic_card_5_request, basic_card_5_data, &chip_readout::on_card_5_data<basic_card_5_data> >
{
};
template <>
struct read_kind<extended_card_6_read_response>
    : read_kind_of<extended_card_6_request, extended_card_6_block,
                   &chip_readout::on_card_6_block<extended_card_6_block> >
{
};
template <>
struct read_kind<basic_card_6_read_response>
    : read_kind_of<basic_card_6_request, basic_card_6_block, &chip_readout::on_card_6_block<basic_card_6_block> >
{
};
template <>
struct read_kind<card_8_read_response> : read_kind_of<card_8_request, card_8_block, &chip_readout::on_card_8_block>
{
};

// The removal alternative: 0xE7 in the extended reads, 0x46 in the basic ones.
inline void (chip_readout::*removal_handler(card_removed*))(boost::shared_ptr<card_removed>)
{
    // Selected by overload on a null pointer of the response's second alternative, as request_read
    // does.
    return &chip_readout::on_card_removed_during_readout;
}

inline void (chip_readout::*removal_handler(basic_card_moved*))(boost::shared_ptr<basic_card_moved>)
{
    return &chip_readout::on_card_moved_during_readout;
}

// The read that follows a block answer, and the one a card notice starts.
template <typename Answer>
struct read_after;
template <>
struct read_after<extended_card_6_block>
{
    typedef extended_card_6_read_response type;
};
template <>
struct read_after<basic_card_6_block>
{
    typedef basic_card_6_read_response type;
};
template <>
struct read_after<card_6_inserted>
{
    // A notice from the extended detection starts the extended read, and a basic notice starts the
    // basic read; a block answer keeps the kind of read it answered.
    typedef extended_card_6_read_response type;
};
template <>
struct read_after<basic_card_6_inserted>
{
    typedef basic_card_6_read_response type;
};

template <typename Request>
void set_block_number(Request& request, const card_blocks& blocks)
{
    // Asks for the block that card_blocks names next; the cast keeps only its low 8 bits.
    boost::tuples::get<0>(request).value = static_cast<unsigned char>(blocks.next_block());
}
// Card 5 requests carry no block number, because the whole card comes back in one answer.
inline void set_block_number(extended_card_5_request&, const card_blocks&) {}
inline void set_block_number(basic_card_5_request&, const card_blocks&) {}

// A callback of a request that ends it: the request's handler set, resend
// function and retry count hold each other through `resend` until then.
template <typename Command>
class ending_request
{
public:
    typedef boost::function<void(boost::shared_ptr<Command>)> handler_type;

    ending_request(const chip_readout::resend_ptr& resend, const handler_type& handler)
        : resend(resend), handler(handler)
    {
    }

    // Empties the resend function before the handler runs. This breaks the request's reference
    // cycle whatever the handler does, and lets the handler start the next request with a fresh
    // resend.
    void operator()(boost::shared_ptr<Command> command) const
    {
        resend->clear();
        handler(command);
    }

private:
    chip_readout::resend_ptr resend;
    handler_type handler;
};

// Lets request_read name only the command type; the handler's type follows from it.
template <typename Command>
ending_request<Command> ending(const chip_readout::resend_ptr& resend,
                               const typename ending_request<Command>::handler_type& handler)
{
    return ending_request<Command>(resend, handler);
}

} // namespace

chip_readout::chip_readout() {}

chip_readout::~chip_readout()
{
    // Removes the listener only if start ran and set both the listener and the channel.
    if (detection_response && channel)
        channel->remove_response(detection_response);
}

// Must be called on an object already owned by a boost::shared_ptr, as shared_from_this requires.
// Each detection handler binds that shared_ptr, so the registered listener keeps this object
// alive.
void chip_readout::start(boost::shared_ptr<channel_io_serial_port> channel_, boost::function<void()> on_success_,
                         boost::function<void()> on_failure_, card_handler_type card_handler_)
{
    card_handler = card_handler_;
    channel = channel_;
    on_success = on_success_;
    on_failure = on_failure_;

    boost::shared_ptr<chip_readout> self = shared_from_this();
    detection_response.reset(new si::detection_response(si::detection_response::handlers_type(
        boost::bind(&chip_readout::on_card_5_inserted, self, _1),
        boost::bind(&chip_readout::on_card_6_inserted<card_6_inserted>, self, _1),
        boost::bind(&chip_readout::on_card_8_inserted, self, _1), boost::bind(&chip_readout::on_card_removed, self, _1),
        boost::bind(&chip_readout::on_card_5_moved, self, _1),
        boost::bind(&chip_readout::on_card_6_inserted<basic_card_6_inserted>, self, _1),
        si::detection_response::type_info<si::detection_response>())));
    // Registered with no time-out (not_a_date_time) and an empty time-out callback.
    channel->add_response(detection_response, boost::posix_time::time_duration(boost::posix_time::not_a_date_time),
                          boost::function<void()>());
}

template <typename Response>
void chip_readout::start_readout()
{
    // Each readout begins with a fresh card_blocks, which all of its requests share through
    // blocks_ptr.
    request_read<Response>(blocks_ptr(new card_blocks));
}

void chip_readout::on_card_5_inserted(boost::shared_ptr<card_5_inserted> command)
{
    // Example: 0x0003D431 gives 0xD431 = 54321 plus 3 × 100000, so the number is 354321.
    const boost::uint32_t si = notice_card_number(*command);
    // Every series counts in hundred-thousands; 64 bits, so a high series never wraps.
    const unsigned long long number = (si & 0xFFFF) + static_cast<unsigned long long>(si >> 16) * 100000;
    say(card_5_name() + " inserted, no: " + std::to_string(number));
    start_readout<extended_card_5_read_response>();
}

template <typename Notice>
void chip_readout::on_card_6_inserted(boost::shared_ptr<Notice> command)
{
    say(card_6_name() + " inserted, no: " + std::to_string(notice_card_number(*command)));
    start_readout<typename read_after<Notice>::type>();
}

void chip_readout::on_card_8_inserted(boost::shared_ptr<card_8_inserted> command)
{
    const boost::uint32_t si = notice_card_number(*command);
    // The top byte picks the name and the low 24 bits are the number: 0x0F123456 is type 15 with
    // number 0x123456 = 1193046.
    say(card_name(si >> 24) + " inserted, no: " + std::to_string(si & 0xFFFFFF));
    start_readout<card_8_read_response>();
}

void chip_readout::on_card_removed(boost::shared_ptr<card_removed> command)
{
    say("card removed, no: " + std::to_string(notice_card_number(*command)));
}

void chip_readout::on_card_5_moved(boost::shared_ptr<basic_card_moved> command)
{
    // Only 'I' starts a basic card 5 read; 'O' and any other byte just log a line.
    switch (boost::tuples::get<0>(*command).value)
    {
    case 'I':
        say("card 5 series moved in");
        start_readout<basic_card_5_read_response>();
        break;
    case 'O': say("card removed"); break;
    default: say("card moved in unkonwn direction"); break;
    }
}

// Builds a listener with three alternatives: the reply and the removal notice, which both end the
// request through ending, and NAK. The handler set holds resend, and *resend holds a copy of the
// handler set, so *resend refers to itself only weakly. The NAK handler reuses that same function
// to write the request again.
template <typename Response>
void chip_readout::request_read(blocks_ptr blocks)
{
    typedef typename Response::handlers_type handlers_type;
    typedef typename boost::mpl::at_c<typename Response::command_list, 0>::type reply_type;
    // The response must list its reply first and its removal notice second in command_list.
    typedef typename boost::mpl::at_c<typename Response::command_list, 1>::type removal_type;

    resend_ptr resend(new boost::function<void()>);
    // Starts at 1, see on_nak.
    boost::shared_ptr<unsigned> retry_count(new unsigned(1));
    boost::shared_ptr<chip_readout> self = shared_from_this();
    handlers_type handlers(
        ending<reply_type>(resend, boost::bind(read_kind<Response>::reply(), self, _1, blocks)),
        ending<removal_type>(resend, boost::bind(removal_handler(static_cast<removal_type*>(0)), self, _1)),
        boost::bind(&chip_readout::on_nak, self, _1, resend, retry_count),
        typename Response::template type_info<Response>());
    *resend = boost::bind(&chip_readout::send_read_command<handlers_type>, self, handlers, blocks,
                          boost::weak_ptr<boost::function<void()> >(resend));
    // Writes the first request. A resend writes the request again, asking for whichever block
    // card_blocks names next at that moment.
    send_read_command(handlers, blocks, resend);
}

template <typename Handlers>
void chip_readout::send_read_command(const Handlers& handlers, blocks_ptr& blocks,
                                     const boost::weak_ptr<boost::function<void()> >& resend)
{
    typedef typename response_of<Handlers>::type response_type;
    // The handler set's type leads back to its response type, and from there to the request to
    // write.
    typedef typename read_kind<response_type>::request request_type;

    // Locks the weak resend into a strong pointer held by the time-out callback, so the cycle
    // lasts until the time-out fires or another ending empties it. An expired resend gives a null
    // pointer here.
    boost::function<void()> on_timeout = boost::bind(&chip_readout::on_request_timeout, shared_from_this(),
                                                     resend.lock());
    boost::shared_ptr<response_type> response(new response_type(handlers));
    // The listener is registered before the request is written, so the answer never arrives with
    // no listener waiting.
    channel->add_response(response, read_timeout, on_timeout);

    boost::shared_ptr<request_type> request(new request_type);
    set_block_number(*request, *blocks);
    channel->write_command(request);
}

void chip_readout::on_request_timeout(resend_ptr resend)
{
    // Null when the time-out was armed from an expired resend; then the time-out only logs.
    if (resend)
        resend->clear();
    on_read_timeout();
}

void chip_readout::on_read_timeout() { say("card read timeout"); }

void chip_readout::on_card_removed_during_readout(boost::shared_ptr<card_removed> command)
{
    say("card removed during readout, no: " + std::to_string(notice_card_number(*command)));
}

void chip_readout::on_card_moved_during_readout(boost::shared_ptr<basic_card_moved> command)
{
    std::string direction;
    switch (boost::tuples::get<0>(*command).value)
    {
    case 'I': direction = "in (seems like if two are inserted at the same time, wierd)"; break;
    case 'O': direction = "out"; break;
    default: direction = "card moved in unkonwn direction"; break;
    }
    say("card moved during readout: " + direction);
}

void chip_readout::on_nak(boost::shared_ptr<nak>, resend_ptr resend, boost::shared_ptr<unsigned> retry_count)
{
    say("nak arrived, retry count: " + std::to_string(*retry_count));
    // Decrements before testing, so a count of n allows n − 1 resends; with the 1 set in
    // request_read, the first NAK ends the request.
    if (--*retry_count == 0)
    {
        // Emptying resend breaks the cycle between the handler set and its resend function.
        resend->clear();
        return;
    }
    (*resend)();
}

template <typename Answer>
void chip_readout::on_card_5_data(boost::shared_ptr<Answer> answer, blocks_ptr blocks)
{
    finish_card_5(answer, blocks);
}

template <typename Answer>
void chip_readout::finish_card_5(boost::shared_ptr<Answer>& answer, blocks_ptr)
{
    say(card_5_name() + " read");
    // The station is acknowledged before the record is built, as in the card 6 and card 8 paths.
    channel->write_command(boost::shared_ptr<command_interface>(new ack));
    boost::shared_ptr<card_record> record(new card_record);
    // The card 5 data is the answer's second element; decode_card_5 gets a pointer to its first
    // byte.
    decode_card_5(*record, &boost::tuples::get<1>(*answer).bytes[0]);
    hand_on(record);
}

template <typename Answer>
void chip_readout::on_card_6_block(boost::shared_ptr<Answer> answer, blocks_ptr blocks)
{
    // While blocks stay pending, a request of the same kind is sent with the same card_blocks;
    // only the last answer leads to the ACK and the decoding.
    if (!store_block(answer, *blocks, card_6_name(), plan_card_6))
    {
        request_read<typename read_after<Answer>::type>(blocks);
        return;
    }
    channel->write_command(boost::shared_ptr<command_interface>(new ack));
    boost::shared_ptr<card_record> record(new card_record);
    decode_card_6(*record, *blocks);
    hand_on(record);
}

void chip_readout::on_card_8_block(boost::shared_ptr<card_8_block> answer, blocks_ptr blocks)
{
    static const std::string family("card 8/9/t/p");
    if (!store_block(answer, *blocks, family, plan_card_8))
    {
        request_read<card_8_read_response>(blocks);
        return;
    }
    channel->write_command(boost::shared_ptr<command_interface>(new ack));
    boost::shared_ptr<card_record> record(new card_record);
    decode_card_8_family(*record, *blocks);
    hand_on(record);
}

template <typename Answer>
bool chip_readout::store_block(boost::shared_ptr<Answer>& answer, card_blocks& blocks, const std::string& family,
                               void (*plan)(card_blocks&, const common::read_out_data&))
{
    // The answer's second element is the block number and its third is the data. Block 0 plans the
    // remaining blocks before it is stored. A block is stored only when take_pending accepts its
    // number, so a number it refuses is logged but not stored.
    const unsigned number = boost::tuples::get<1>(*answer).value;
    const common::read_out_data& data = boost::tuples::get<2>(*answer);
    say(family + ": block: " + std::to_string(number) + " read");
    if (number == 0)
        plan(blocks, data);
    if (blocks.take_pending(number))
        blocks.store(number, data);
    return blocks.complete();
}

void chip_readout::hand_on(const boost::shared_ptr<card_record>& record)
{
    // The card handler runs before the printout, and the record is printed even when no handler is
    // set.
    if (card_handler)
        card_handler(record);
    log_card_record(*record);
}

} // namespace si
