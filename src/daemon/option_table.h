#ifndef BRIVANE_DAEMON_OPTION_TABLE_H
#define BRIVANE_DAEMON_OPTION_TABLE_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/option_rules.h"
#include "daemon/options.h"

namespace brivane::daemon {

// Which member a row sets and how its text is converted.
struct TextValue {
    std::string Options::*member;
};
struct FlagValue {
    bool Options::*member;
};
struct PortValue {
    uint16_t Options::*member;
};
struct Count32Value {  // read with stoul, must fit 32 bits
    uint32_t Options::*member;
};
struct CountUlValue {  // read with stoul
    uint64_t Options::*member;
};
struct PositiveCountUlValue {  // read with stoul, at least 1 (no negative text)
    uint64_t Options::*member;
};
struct CountUllValue {  // read with stoull
    uint64_t Options::*member;
};
struct DecimalValue {
    double Options::*member;
};
struct ListValue {  // every source appends
    std::vector<std::string> Options::*member;
};
using OptionTarget = std::variant<TextValue, FlagValue, PortValue, Count32Value, CountUlValue,
                                  PositiveCountUlValue, CountUllValue, DecimalValue, ListValue>;

// One accepted command-line spelling. A boolean flag stores `flag_value` when present; options
// that take a value ignore it.
struct CommandLineForm {
    std::string_view name;
    bool flag_value = true;
};

// One setting and every way to give it. Empty names mean "this source cannot set it".
struct OptionRow {
    OptionTarget target;
    std::array<CommandLineForm, 3> command_line;
    std::array<std::string_view, 2> config_keys;  // already normalised (see NormalizeConfigKey)
    std::string_view env;
    // What every given value must be once converted; checked whichever source gave it.
    OptionRule rule = OptionRule::kNone;
    // The `_set` member that any source giving this setting also switches on, or null.
    bool Options::*also_sets = nullptr;
};

// Every setting except the configuration-file switches ("--conf", "--no-conf"), which the
// parser handles itself, and the connect-peer environment variables, which have their own
// list syntax (see ApplyEnvironment).
std::span<const OptionRow> OptionTable();

// The row with this command-line spelling, and the spelling itself; null when unknown.
const OptionRow* FindCommandLineOption(std::string_view token, const CommandLineForm** form);
// The row with this normalised configuration key; null when unknown.
const OptionRow* FindConfigKey(std::string_view normalized_key);
// The row read from this environment variable; null when none.
const OptionRow* FindEnvVariable(std::string_view name);

// Stores a value given as text (configuration file, environment or command-line value):
// strings as they are, flags through ParseBool, numbers and ports through their conversions,
// lists appended. A converted value that breaks the row's rule throws CheckOptionRule's error,
// which names the setting as `name` (the spelling the source used). Marks the row's `_set`
// member.
void ApplyTextValue(const OptionRow& row, std::string_view name, const std::string& text, Options& options);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_OPTION_TABLE_H
