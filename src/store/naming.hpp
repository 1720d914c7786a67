#pragma once
// How record and field names become table and column names.
#include <string>
#include <string_view>

namespace agent {

// Lower-cases a name, putting "_" before each capital that starts a new word: one that follows a
// lower-case letter or a digit, or one that follows a capital and precedes a lower-case letter
// ("UDPBandwidthMB" -> "udp_bandwidth_mb", "L4DSCP" -> "l4_dscp", "Base64" -> "base64").
std::string SnakeCase(std::string_view name);

// The English plural of a snake-case name: consonant + "y" -> "ies", a final "s" stays,
// otherwise "s" is appended.
std::string Plural(std::string_view name);

// The column of a field: its name in snake case.
inline std::string ColumnName(std::string_view fieldName) { return SnakeCase(fieldName); }
// The table of a record type: its name in snake case, made plural.
inline std::string TableName(std::string_view recordName) { return Plural(SnakeCase(recordName)); }

} // namespace agent
