/*
 * Walks a JSON value recursively and wipes each string in place; object keys are not visited, only
 * the member values.
 */
#include "util/json_wipe.h"

#include <string>

#include "util/secure_wipe.h"

namespace brivane::util {

void WipeJsonStrings(nlohmann::json& value) noexcept {
    if (value.is_string()) {
        SecureWipe(*value.get_ptr<std::string*>());
        return;
    }
    if (value.is_structured()) {
        for (nlohmann::json& element : value) {
            WipeJsonStrings(element);
        }
    }
}

}  // namespace brivane::util
