#ifndef BRIVANE_DAEMON_OPTION_RULES_H
#define BRIVANE_DAEMON_OPTION_RULES_H

#include <cstdint>
#include <string>
#include <string_view>

namespace brivane::daemon {

// What a setting's value must be beyond converting. Each is a range the usage text documents,
// or that the setting's use implies; a value outside one would start a node that silently does
// something other than what the operator asked (a count of -1 converts to 2^64-1, an allow-list
// entry that no client address can equal locks every client out), so start-up refuses it instead.
// The log level is deliberately not here: an unknown name only warns and logs at debug, and only
// when a debug log is opened at all.
enum class OptionRule : uint8_t {
    kNone,
    kNotNegative,      // counts: a "-" sign would wrap to a huge count
    kDecayFraction,    // 0 < r < 1 (NaN and infinities excluded)
    kClientAddress,    // one numeric address exactly as the RPC server writes a client's address
    kPersistPath,      // the pool file's path: not empty
};

// Throws std::runtime_error "invalid value for <name>: '<text>' (expected <rule>)" when `text`
// breaks `rule`; `name` is the option as the operator wrote it (command-line option,
// configuration key or environment variable). The value has already converted.
void CheckOptionRule(OptionRule rule, std::string_view name, const std::string& text);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_OPTION_RULES_H
