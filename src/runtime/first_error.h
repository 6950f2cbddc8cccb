// Exceptions in OpenMP regions. None may leave a region, so each thread or
// child keeps what it throws in a slot of its own (no lock needed), and after
// the region the first one in slot order is rethrown: the same error whatever
// the thread count.
#pragma once

#include <exception>
#include <utility>

namespace tessark {

/// Runs body; an exception it throws is kept in slot instead of leaving.
template <class Body>
void keep_exception(std::exception_ptr& slot, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        slot = std::current_exception();
    }
}

/// Rethrows the first exception kept in slots (an array or vector of
/// std::exception_ptr), in slot order; returns when none is.
template <class Slots>
void rethrow_first(const Slots& slots) {
    for (const std::exception_ptr& error : slots) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace tessark
