// The texts of the common dialogs: looked for along the resource-module
// chain (a language library first), else in the framework's resource
// module.
#pragma once

#include <string>

namespace orvex {

// The string `id` (at most 511 characters); empty when no module holds it.
std::u16string ChainString(int id);

}  // namespace orvex
