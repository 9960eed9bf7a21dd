#pragma once
// File descriptors of this process: the limit on how many may be open, and how many a client's
// connection may still take while the server's own files need some.
#include <cstddef>
#include <optional>

namespace qel::http {

// Raises the soft limit on open files to the hard limit.
void raise_descriptor_limit();

// The soft limit on open files; none when there is none.
std::optional<std::size_t> descriptor_limit();

// The lowest free descriptor number, found by duplicating `any_open`: the system hands out the
// lowest free number, so every number below it is in use. None when none is free.
std::optional<std::size_t> lowest_free_descriptor(int any_open);

}  // namespace qel::http
