/*
 * Writes a decoded card record to the application log as labelled lines, with each time written
 * through log_time, followed by all its punches on one line.
 */
#include "station/readout/card_printout.hpp"

#include <iomanip>

#include "log/log_stream.hpp"
#include "log/time_text.hpp"

void log_punch(const si::punch_record& punch)
{
    // The mutex is recursive: log_card_record already holds it when it calls this, and the same
    // thread may lock it again.
    boost::lock_guard<boost::recursive_mutex> guard(app_log.mutex());
    // The time writer leaves '0' as fill; codes are padded with blanks.
    app_log << std::setfill(' ') << std::setw(3) << unsigned(punch.code) << "/";
    log_time(punch.time, false);
    app_log << " \t";
}

void log_card_record(const si::card_record& card)
{
    // One card stays one block of lines even while another thread logs.
    boost::lock_guard<boost::recursive_mutex> guard(app_log.mutex());
    app_log << "Card id: \t" << unsigned(card.card_id) << std::endl;
    app_log << "Start no: \t" << unsigned(card.start_no) << std::endl;
    app_log << "Start time: \t";
    log_time(card.start_time, card.start_time_subsecond);
    app_log << std::endl << "Finish time: \t";
    log_time(card.finish_time, card.finish_time_subsecond);
    app_log << std::endl << "Check time: \t";
    log_time(card.check_time, false);
    app_log << std::endl << "Clear time: \t";
    log_time(card.clear_time, false);
    app_log << std::endl << "Punch recods: \t" << std::endl;
    for (const si::punch_record& punch : card.punch_records)
        log_punch(punch);
    // Ends the single line of tab-separated punches.
    app_log << std::endl;
}
