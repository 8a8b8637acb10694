// Operating-system error texts in the studio's form: the system's message
// followed by " (os error N)" with the errno value, e.g.
// "Permission denied (os error 13)".
#pragma once

#include <string>

namespace orvex {

std::string os_error_text(int errnum);

}  // namespace orvex
