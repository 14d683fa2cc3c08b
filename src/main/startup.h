#pragma once

// What both programs do as they start, so that they share one settings and data folder and one set
// of day log files.
namespace orvi::startup {

// Names the organization, the application and its version on the application object, which name
// the settings and data folders (the window's and the command line's are the same).
void name_application();

// Every log line from now on is also kept in the day files of the data folder; files older than a
// month are removed now and whenever the day changes, except the newest month of files.
void keep_day_logs();

} // namespace orvi::startup
