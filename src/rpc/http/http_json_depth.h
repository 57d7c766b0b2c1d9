#ifndef BRIVANE_RPC_HTTP_HTTP_JSON_DEPTH_H
#define BRIVANE_RPC_HTTP_HTTP_JSON_DEPTH_H

#include <cstddef>
#include <string_view>

namespace brivane::rpc {

// Deepest nesting of arrays and objects a request body may have. Copying, comparing and
// serializing a JSON value recurse once per level, so a body of a million "[" would exhaust
// the server thread's stack long after parsing succeeded.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Whether no array or object in `text` is nested deeper than `max_depth`. Brackets inside JSON
// strings (escaped quotes included) do not count. Does not validate: malformed text that stays
// within the limit is left to the parser to refuse.
bool JsonNestingWithin(std::string_view text, std::size_t max_depth);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_HTTP_HTTP_JSON_DEPTH_H
