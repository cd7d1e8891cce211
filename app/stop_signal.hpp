#ifndef TARNIK_APP_STOP_SIGNAL_HPP
#define TARNIK_APP_STOP_SIGNAL_HPP

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>

extern boost::condition_variable_any stop_condition;
extern boost::recursive_mutex stop_mutex;
extern bool stop_requested;

#endif
