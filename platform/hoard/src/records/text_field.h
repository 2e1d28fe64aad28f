// Fixed-capacity text fields of the configuration records.
#ifndef HOARD_RECORDS_TEXT_FIELD_H
#define HOARD_RECORDS_TEXT_FIELD_H

#include <cstddef>
#include <cstring>

#define HRD_DEFAULT_META_SERVICE_URL "127.0.0.1:50088"

namespace vor::hrd {

// Copies at most K - 1 bytes of text and a terminating NUL.
template <std::size_t K>
void SetTextField(char (&field)[K], const char* text) {
    std::size_t n = std::strlen(text);
    if (n > K - 1) n = K - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Length of a field's text: up to the first NUL, never past the field (a record filled by hand
// may lack the NUL).
template <std::size_t K>
std::size_t TextFieldLength(const char (&field)[K]) {
    return strnlen(field, K);
}

}  // namespace vor::hrd

#endif  // HOARD_RECORDS_TEXT_FIELD_H
