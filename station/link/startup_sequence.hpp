#ifndef TARNIK_STATION_LINK_STARTUP_SEQUENCE_HPP
#define TARNIK_STATION_LINK_STARTUP_SEQUENCE_HPP

// Finds the speed and protocol of a freshly opened station: extended at
// 38400 baud; basic at that speed when the station refuses; 4800 baud when
// it stays silent, again falling back to basic on a refusal. The first answer
// is success, the channel keeps the settings that worked.
//
// One step is pending at a time, and only the handlers of that step own the
// sequence: each end lets go of the channel, and the sequence goes with the
// step's listener. Every answer is awaited before its request is written. An
// end must happen once: a callback that throws is logged, never left to
// unwind through the channel, which would keep the step's listener and let
// its time-out end the sequence a second time.
//
// `start` runs on the main thread, the handlers on the I/O thread with the
// channel locked. `start` too keeps the channel locked from setting the
// protocol until step 1's request is written: an answer already waiting at
// the port is then taken as step 1's, after its request.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "station/link/channel_sequence_base.hpp"
#include "station/link/commands.hpp"

namespace si {

class startup_sequence : public channel_sequence_base,
                         public boost::enable_shared_from_this<startup_sequence>
{
public:
    startup_sequence();

    void start(boost::shared_ptr<channel_io_serial_port> channel, boost::function<void()> on_success,
               boost::function<void()> on_failure);

    void on_hi_speed_response(boost::shared_ptr<extended_startup_answer> answer);
    void on_hi_speed_nak(boost::shared_ptr<nak> refusal);
    void on_hi_speed_timeout();
    void on_hi_speed_basic_response(boost::shared_ptr<basic_startup_answer> answer);
    void on_hi_speed_basic_nak(boost::shared_ptr<nak> refusal);
    void on_hi_speed_basic_timeout();
    void on_lo_speed_response(boost::shared_ptr<extended_startup_answer> answer);
    void on_lo_speed_nak(boost::shared_ptr<nak> refusal);
    void on_lo_speed_timeout();
    void on_lo_speed_basic_response(boost::shared_ptr<basic_startup_answer> answer);
    void on_lo_speed_basic_nak(boost::shared_ptr<nak> refusal);
    void on_lo_speed_basic_timeout();

private:
    typedef void (startup_sequence::*extended_answer_handler)(boost::shared_ptr<extended_startup_answer>);
    typedef void (startup_sequence::*basic_answer_handler)(boost::shared_ptr<basic_startup_answer>);
    typedef void (startup_sequence::*nak_handler)(boost::shared_ptr<nak>);
    typedef void (startup_sequence::*timeout_handler)();

    void ask_extended(boost::shared_ptr<channel_io_serial_port> port, extended_answer_handler on_answer,
                      nak_handler on_nak, timeout_handler on_timeout, long timeout_us);
    void ask_basic(basic_answer_handler on_answer, nak_handler on_nak, timeout_handler on_timeout);
    void finish(bool succeeded);
};

} // namespace si

#endif
