#ifndef TARNIK_STATION_READOUT_CARD_PRINTOUT_HPP
#define TARNIK_STATION_READOUT_CARD_PRINTOUT_HPP

// A read card on app_log: seven labelled lines, then all punches on one line.

#include "station/readout/card_record.hpp"

void log_card_record(const si::card_record& card);

// One punch as "code/HH:MM:SS \t", without a line end.
void log_punch(const si::punch_record& punch);

#endif
