// Display rules that need ICU's character database; only tools use them, so the daemon does not
// load ICU.
#include <unicode/uchar.h>

#include "platform/text/unicode.h"

namespace platform::text {

bool steersDisplay(char32_t scalar) {
    const auto c = static_cast<UChar32>(scalar);
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) != 0;
    }
}

}  // namespace platform::text
