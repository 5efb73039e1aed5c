// Large buffers. On a virtual machine every first touch of a 4 KiB page
// costs a fault that can take longer than copying the page, so a buffer of
// megabytes that is filled whole (a file read, a document written) asks for
// huge pages, where the system hands them out on request.
//
//   std::string out;
//   platform::ReserveLarge(out, size);  // then append or read into it
#pragma once

#include <cstddef>
#include <string>

namespace nimbo::platform {

// Reserves room for `capacity` bytes (growing as reserve does) and, for a
// large buffer, asks for huge pages for the part not yet touched.
void ReserveLarge(std::string& out, size_t capacity);

// Grows `out` to `size` bytes whose content is left to the caller (a read
// fills them), advised as ReserveLarge advises.
void GrowLarge(std::string& out, size_t size);

}  // namespace nimbo::platform
