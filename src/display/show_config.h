// --showcfg: the configuration as written, as indented JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/report.h"
#include "config/record.h"

namespace halvorine {

// Reads configFile (the file readConfig read) again into the user-written
// record and shows it, pass phrases masked unless --passphrase is given by
// root. A failure writes nothing and hands up its abort (exit status 3).
std::optional<AbortReport> showConfig(const std::string& configFile);

// The steps of the display that depend on nothing but their arguments.

// Absent certificate and CA lists of every tunnel become empty, so that they
// show as [] (an absent tunnel list stays null).
void fillEmptyLists(WrittenConfig& record);

// Whether any pass phrase holds more than white space.
bool hasPassphrase(const WrittenConfig& record);

// Replaces every pass phrase that holds more than white space by one asterisk
// per byte.
void maskPassphrases(WrittenConfig& record);

// The header line and the record rendered at width 120, plain or coloured.
std::string configDisplay(const WrittenConfig& record, std::string_view path, bool mono);

}  // namespace halvorine
