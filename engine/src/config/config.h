// Configuration files: `name value` lines read at start-up.
#pragma once

#include <string_view>

namespace kestrum::config {

// Applies the directives in text as if read from a file of that name; an
// unknown directive or a bad value is logged with file and line and skipped.
void read_config_text(std::string_view text, std::string_view file_name);

// Reads snmp.conf and <app>.conf from every folder of the configuration
// path, in order.
void read_config_files(std::string_view app);

}  // namespace kestrum::config
