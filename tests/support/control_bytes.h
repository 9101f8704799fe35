// What the tests of hostile texts look for: a byte that a terminal would act on.
#pragma once

#include <string>

// Where text holds a control byte other than the line feed: C0, DEL or a C1 control in its
// UTF-8 form; npos when it holds none.
inline size_t controlByteAt(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F))
            return i;
    }
    return std::string::npos;
}
