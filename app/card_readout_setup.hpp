#ifndef TARNIK_APP_CARD_READOUT_SETUP_HPP
#define TARNIK_APP_CARD_READOUT_SETUP_HPP

// One device in card readout mode: open it, negotiate speed and protocol
// with its station, and once that succeeds read every card put in, each
// becoming one line through the card handler.
//
// The negotiation ends on the I/O thread, after main has finished its
// set-up. A failure there is logged ("Startup sequence failed.") and leaves
// that device idle; the other devices go on.

#include <string>

#include <boost/shared_ptr.hpp>

#include "app/device_setup.hpp"

void setup_card_readout(const std::string& device, const boost::shared_ptr<si::io_base>& io_base,
                        const card_handler& on_card, channel_list* channels);

// The negotiation's failure end: throws std::runtime_error "Startup sequence failed.".
void throw_startup_failed();

#endif
