#ifndef TARNIK_STATION_READOUT_CHIP_READOUT_HPP
#define TARNIK_STATION_READOUT_CHIP_READOUT_HPP

// The card readout of one station, once its speed and protocol are settled.
//
// A permanent listener takes the station's reports of cards put in and taken
// out. Each card put in is read as a series of requests, one block each; a
// request registers its own one-shot listener (reply, removal, NAK) with a
// 4-second time-out before it writes the request, and the reply asks for the
// lowest block still pending. After the last block the card is acknowledged
// first, then decoded, handed to the card handler and printed.
//
// A request that fails (NAK, time-out, removal, movement) logs one line and
// ends the readout of that card: no ACK, no record. The detection listener
// stays, so the card is read again when the station next reports it.
//
// A request's handler set, its resend function and retry count keep each
// other alive through `resend`; every way a request ends empties `resend`,
// so nothing of a card outlives its readout.

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "station/link/channel_sequence_base.hpp"
#include "station/link/commands.hpp"
#include "station/link/responses.hpp"
#include "station/readout/blocks_read.hpp"
#include "station/readout/card_record.hpp"

namespace si {

class chip_readout : public channel_sequence_base, public boost::enable_shared_from_this<chip_readout>
{
public:
    typedef boost::function<void(boost::shared_ptr<card_record>)> card_handler_type;
    typedef boost::shared_ptr<card_blocks> blocks_ptr;
    typedef boost::shared_ptr<boost::function<void()> > resend_ptr;

    static const boost::posix_time::time_duration read_timeout;

    chip_readout();
    ~chip_readout();

    void start(boost::shared_ptr<channel_io_serial_port> channel, boost::function<void()> on_success,
               boost::function<void()> on_failure, card_handler_type card_handler);

    // Detection: one handler per alternative of the detection listener.
    void on_card_5_inserted(boost::shared_ptr<card_5_inserted> command);
    template <typename Notice>
    void on_card_6_inserted(boost::shared_ptr<Notice> command);
    void on_card_8_inserted(boost::shared_ptr<card_8_inserted> command);
    void on_card_removed(boost::shared_ptr<card_removed> command);
    void on_card_5_moved(boost::shared_ptr<basic_card_moved> command);

    // One request of the read kind that Response awaits.
    template <typename Response>
    void request_read(blocks_ptr blocks);
    // `resend` is the request's own resend function, for its time-out to end.
    template <typename Handlers>
    void send_read_command(const Handlers& handlers, blocks_ptr& blocks,
                           const boost::weak_ptr<boost::function<void()> >& resend);

    void on_read_timeout();
    void on_card_removed_during_readout(boost::shared_ptr<card_removed> command);
    void on_card_moved_during_readout(boost::shared_ptr<basic_card_moved> command);
    void on_nak(boost::shared_ptr<nak> refusal, resend_ptr resend, boost::shared_ptr<unsigned> retry_count);

    // Replies.
    template <typename Answer>
    void on_card_5_data(boost::shared_ptr<Answer> answer, blocks_ptr blocks);
    template <typename Answer>
    void finish_card_5(boost::shared_ptr<Answer>& answer, blocks_ptr blocks);
    template <typename Answer>
    void on_card_6_block(boost::shared_ptr<Answer> answer, blocks_ptr blocks);
    void on_card_8_block(boost::shared_ptr<card_8_block> answer, blocks_ptr blocks);

    boost::shared_ptr<si::detection_response> detection_response;
    card_handler_type card_handler;

private:
    template <typename Response>
    void start_readout();
    void on_request_timeout(resend_ptr resend);
    // Logs and keeps a block answer; true when no block is pending any more.
    template <typename Answer>
    bool store_block(boost::shared_ptr<Answer>& answer, card_blocks& blocks, const std::string& family,
                     void (*plan)(card_blocks&, const common::read_out_data&));
    void hand_on(const boost::shared_ptr<card_record>& record);
};

} // namespace si

#endif
