// Every global that exists before main, in one unit so that they are built in
// this order and destroyed in the reverse one: the log's closing line at exit
// still reads the identity strings.

#include "app/identity.hpp"
#include "app/stop_signal.hpp"
#include "log/log_stream.hpp"

const std::string program_name = "tarnik";
const std::string program_title = "Velmora";
const std::string program_version = "1.0.0";
const std::string notice_line = "Copyright (c) 2026 the tarnik authors";
const std::string maker_line = "SI card reader tools, https://tarnik.example.org";

boost::condition_variable_any stop_condition;
boost::recursive_mutex stop_mutex;
bool stop_requested = false;

log_stream app_log;
